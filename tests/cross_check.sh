#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A program built for another system (Windows, run under Wine) or another processor (64-bit
# ARM, run under qemu-user) against the x86-64 Linux program on the same inputs: what is
# deterministic must be the same bytes (V1 signatures, key digests, public keys, flash
# ciphertext and plaintext, the bootloader digest, the signature reports); a V2 signature,
# random by nature, must verify with the other program, both ways. Both run in one folder with
# names relative to it, so that their reports name the files alike.
# Usage: cross_check.sh OTHER_TARNSECURE LINUX_TARNSECURE [NAME RUNNER [RUNNER ARGUMENTS...]]
# With OTHER_TOKEN_MODULE set (see below), it signs through a token too; with
# CROSS_CHECK_TOKEN_ONLY=1 as well, it does that alone.
# NAME names the other program in messages, RUNNER runs it; by default "Windows" and wine.
set -uo pipefail
export LC_ALL=C
other_exe=$1
linux_exe=$2
other_name=${3:-Windows}
runner=("${@:4}")
[[ ${#runner[@]} -gt 0 ]] || runner=(wine)
failures=0
checks=0

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnsecure-cross-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the other program (w) or the Linux program (l) quietly; the status is the program's.
w() { "${runner[@]}" "$other_exe" "$@" >windows.out 2>windows.err; }
l() { "$linux_exe" "$@" >linux.out 2>linux.err; }

# Runs both programs with the arguments, each writing its output to a file of its own (the
# word OUT among the arguments), and compares the two files and the two standard outputs.
same() {
  local args=("$@") wargs=() largs=() arg
  for arg in "${args[@]}"; do
    wargs+=("${arg//OUT/windows.bin}")
    largs+=("${arg//OUT/linux.bin}")
  done
  rm -f windows.bin linux.bin
  checks=$((checks + 1))
  w "${wargs[@]}"
  local wstatus=$?
  l "${largs[@]}"
  local lstatus=$?
  if [[ $wstatus -ne 0 || $lstatus -ne 0 ]]; then
    fail "$* ended with status $wstatus on $other_name, $lstatus on Linux: $(cat windows.err linux.err)"
    return
  fi
  if [[ -e linux.bin ]] && ! cmp -s windows.bin linux.bin; then
    fail "$*: the outputs differ"
  fi
  sed 's/windows\.bin/OUT/g' windows.out >windows.shown
  sed 's/linux\.bin/OUT/g' linux.out >linux.shown
  cmp -s windows.shown linux.shown || fail "$*: standard output differs: $(diff windows.shown linux.shown)"
}

# ---- Inputs: keys from the openssl command, data, flash keys, an IV ----
openssl genrsa -traditional -out rsa3072.pem 3072 2>/dev/null
for curve in prime192v1:p192 prime256v1:p256 secp384r1:p384; do
  openssl ecparam -name "${curve%%:*}" -genkey -noout -out "${curve##*:}.pem"
done
for key in rsa3072 p192 p256 p384; do openssl pkey -in "$key.pem" -pubout -out "$key-pub.pem"; done
head -c 10000 /dev/urandom >data.bin
head -c 8192 /dev/urandom >aligned.bin
# Sizes that end inside a unit, and one across the commands' chunks of 64 KiB.
for size in 16 48 4112 65552; do head -c $size /dev/urandom >"odd$size.bin"; done
for bits in 128 192 256 512; do head -c $((bits / 8)) /dev/urandom >"flash$bits.key"; done
head -c 128 /dev/urandom >iv.bin
# A bootloader image: the header (magic byte, one segment, no appended digest), then the
# segment's load address and length, then its 4064 bytes.
{
  printf '\xe9\x01'
  head -c 21 /dev/urandom
  printf '\x00\x00\x00\x08\x40\xe0\x0f\x00\x00'
  head -c 4064 /dev/urandom
} >bootloader.bin

if [[ ${CROSS_CHECK_TOKEN_ONLY:-0} != 1 ]]; then
# ---- Secure Boot V1: RFC 6979 signatures are the same bytes ----
same sign-data -v 1 -k p256.pem -o OUT data.bin
same extract-public-key -v 1 -k p256.pem OUT
same digest-private-key -k p256.pem OUT
same digest-private-key -k p256.pem -l 192 OUT
same digest-secure-bootloader -k flash256.key --iv iv.bin -o OUT bootloader.bin

# ---- Secure Boot V2: digests, public keys and reports the same; signatures verify both ways ----
for key in rsa3072 p192 p256 p384; do
  same digest-sbv2-public-key -k "$key.pem" -o OUT
  same digest-sbv2-public-key -k "$key-pub.pem" -o OUT
  same extract-public-key -v 2 -k "$key.pem" OUT
  checks=$((checks + 1))
  w sign-data -v 2 -k "$key.pem" -o "windows-$key.bin" data.bin || fail "the $other_name program cannot sign with $key"
  l sign-data -v 2 -k "$key.pem" -o "linux-$key.bin" data.bin || fail "the Linux program cannot sign with $key"
  l verify-signature -v 2 -k "$key-pub.pem" "windows-$key.bin" || fail "Linux does not verify the $other_name $key signature"
  w verify-signature -v 2 -k "$key-pub.pem" "linux-$key.bin" || fail "$other_name does not verify the Linux $key signature"
  # Apart from the signature, the images are the same bytes.
  cmp -s <(head -c 12288 "windows-$key.bin") <(head -c 12288 "linux-$key.bin") ||
    fail "the padded data signed with $key differs"
done
# An image signed by both, appended one after the other, and its reports.
w sign-data -v 2 -k rsa3072.pem -o both.bin data.bin &&
  l sign-data -v 2 -a -k p256.pem both.bin &&
  w sign-data -v 2 -a -k p384.pem both.bin || fail "appending signatures across the programs fails"
same verify-signature -v 2 -k rsa3072-pub.pem both.bin
same verify-signature -v 2 -k p384.pem both.bin
same signature-info-v2 both.bin
same signature-info-v2 --json both.bin
same signature-info-v2 --key-digest "$(l digest-sbv2-public-key -k p256.pem -o p256.digest && od -An -tx1 p256.digest | tr -d " \n")" both.bin
same image-digest -v 2 -o OUT data.bin
same image-digest -v 2 --padded-output OUT data.bin
same remove-signature -v 2 --index 1 -o OUT both.bin

# ---- Flash encryption: the same ciphertext, and back ----
for scheme in "" "-x"; do
  keys="flash192.key flash256.key" # the tweaked-key AES of VELD
  [[ -n $scheme ]] && keys="flash128.key flash256.key flash512.key"
  for key in $keys; do
    for address in 0 0x1000 0x12340; do
      same encrypt-flash-data $scheme -k "$key" -a "$address" -o OUT aligned.bin
      cp linux.bin cipher.bin 2>/dev/null || continue
      same decrypt-flash-data $scheme -k "$key" -a "$address" -o OUT cipher.bin
      checks=$((checks + 1))
      cmp -s linux.bin aligned.bin || fail "decrypt-flash-data $scheme -k $key -a $address does not give the data back"
    done
  done
done
same encrypt-flash-data -k flash256.key -a 0x2000 --flash-crypt-conf 0x3 -o OUT aligned.bin
# Odd sizes and addresses inside a unit: the kernels' partial groups and lone blocks.
for scheme in "" "-x"; do
  for input in odd16.bin odd48.bin odd4112.bin odd65552.bin; do
    for address in 0x10 0x3ff0; do
      [[ -n $scheme && $address == 0x10 ]] && address=0x20
      same encrypt-flash-data $scheme -k flash256.key -a "$address" -o OUT "$input"
      cp linux.bin cipher.bin 2>/dev/null || continue
      same decrypt-flash-data $scheme -k flash256.key -a "$address" -o OUT cipher.bin
      checks=$((checks + 1))
      cmp -s linux.bin "$input" || fail "decrypt-flash-data $scheme at $address does not give $input back"
    done
  done
done

fi

# ---- A token: the other program signs through it, the Linux program verifies ----
# OTHER_TOKEN_MODULE names SoftHSM2's build for the other program, as that program spells its
# path; both builds read the one token folder, which the machine's own tools fill. Each side has a
# configuration file of its own naming the folder in its own spelling (Wine's is its Z: drive).
if [[ -n ${OTHER_TOKEN_MODULE:-} ]]; then
  linux_module=""
  for module in /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so /usr/lib/softhsm/libsofthsm2.so; do
    [[ -f $module ]] && linux_module=$module && break
  done
  mkdir tokens
  settings=$'objectstore.backend = file\nlog.level = ERROR\n'
  printf 'directories.tokendir = %s\n%s' "$work/tokens" "$settings" >linux-softhsm2.conf
  printf 'directories.tokendir = %s\n%s' "$(winepath -w "$work/tokens")" "$settings" >other-softhsm2.conf
  other_conf=$(winepath -w "$work/other-softhsm2.conf")
  tool() { SOFTHSM2_CONF=$work/linux-softhsm2.conf "$@" >/dev/null 2>&1; }
  wt() { SOFTHSM2_CONF=$other_conf "${runner[@]}" "$other_exe" "$@" >windows.out 2>windows.err; }
  lt() { SOFTHSM2_CONF=$work/linux-softhsm2.conf "$linux_exe" "$@" >linux.out 2>linux.err; }
  checks=$((checks + 1))
  if [[ -z $linux_module ]] || ! tool softhsm2-util --init-token --free --label cross --pin 1234 --so-pin 5678; then
    fail "no token can be made (Debian packages softhsm2 and opensc)"
  else
    # P-384's private key asks for the PIN for each signature.
    for key in rsa:3072:rsa3072:01: EC:prime256v1:p256:02: EC:secp384r1:p384:03:--always-auth; do
      IFS=: read -r kind size label id always <<<"$key"
      tool pkcs11-tool --module "$linux_module" --token-label cross --login --pin 1234 --keypairgen \
        --key-type "$kind:$size" --label "$label" --id "$id" $always || fail "pkcs11-tool cannot make $label"
    done
    other_uri="?pin-value=1234&module-path=${OTHER_TOKEN_MODULE//\//%2F}"
    linux_uri="?module-path=${linux_module//\//%2F}"
    for key in rsa3072 p256 p384; do
      checks=$((checks + 1))
      wt sign-data -v 2 -k "pkcs11:token=cross;object=$key$other_uri" -o "token-$key.bin" data.bin ||
        fail "the $other_name program cannot sign through the token with $key: $(cat windows.err)"
      wt extract-public-key -v 2 -k "pkcs11:token=cross;object=$key$other_uri" "token-$key-other.pem" &&
        lt extract-public-key -v 2 -k "pkcs11:token=cross;object=$key$linux_uri" "token-$key-linux.pem" &&
        cmp -s "token-$key-other.pem" "token-$key-linux.pem" ||
        fail "the token's $key public key differs between the programs"
      l verify-signature -v 2 -k "token-$key-linux.pem" "token-$key.bin" ||
        fail "Linux does not verify the $other_name $key signature made through the token"
      lt verify-signature -v 2 -k "pkcs11:token=cross;object=$key$linux_uri" "token-$key.bin" ||
        fail "Linux does not verify the $other_name $key signature with the token's key"
      l sign-data -v 2 -k "$key.pem" -o "linux-$key.bin" data.bin &&
        cmp -s <(head -c 12288 "token-$key.bin") <(head -c 12288 "linux-$key.bin") ||
        fail "the padded data signed through the token with $key differs"
    done
    # By an HSM configuration file, with a Windows path to the provider.
    checks=$((checks + 1))
    printf '[hsm_config]\npkcs11_lib = %s\ntoken_label = cross\nlabel = p256\ncredentials = 1234\n' \
      "${OTHER_TOKEN_MODULE//\//\\}" >hsm.ini
    wt sign-data -v 2 --hsm --hsm-config hsm.ini -o token-config.bin data.bin &&
      l verify-signature -v 2 -k token-p256-linux.pem token-config.bin ||
      fail "a signature of the $other_name program through --hsm-config does not verify on Linux: $(cat windows.err)"
  fi
else
  echo "No token checks: OTHER_TOKEN_MODULE names no provider for the $other_name program"
fi

echo "$((checks - failures)) of $checks checks passed"
[[ $failures -eq 0 ]]
