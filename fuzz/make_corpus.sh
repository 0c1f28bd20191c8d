#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the seed inputs of the fuzz targets (fuzz/corpus/<target>/seed-*) and the fixed public
# keys that the verification target checks against (fuzz/keys/). The private keys are made
# afresh in a temporary folder and thrown away; the signed images are made by tarnsecure.
# Inputs that the fuzzers found (crash-* and the like) are left as they are.
#
# Usage: fuzz/make_corpus.sh PATH-TO-TARNSECURE
set -euo pipefail
tool="$(realpath "${1:?usage: fuzz/make_corpus.sh PATH-TO-TARNSECURE}")"
fuzz="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
corpus="$fuzz/corpus"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# Bytes from hexadecimal text: bytes 'e9 02'.
bytes() { printf "$(echo "$*" | tr -d ' \n' | sed 's/../\\x&/g')"; }
# One control byte in hexadecimal, then the named file.
seed() {
  local target="$1" name="$2" control="$3" file="$4"
  mkdir -p "$corpus/$target"
  { [ -z "$control" ] || bytes "$control"; cat "$file"; } >"$corpus/$target/seed-$name"
}
sign() { "$tool" sign-data --version 2 "$@" >/dev/null; }

rm -f "$corpus"/*/seed-*
mkdir -p "$fuzz/keys"
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out rsa3072.pem
for curve in P-192 P-256 P-384; do
  openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:$curve -out "$(echo "$curve" | tr -d - | tr P p).pem"
done
for key in rsa3072 p192 p256 p384; do openssl pkey -in $key.pem -pubout -out "$fuzz/keys/$key.pem"; done

# Signed images: a short image, padded; an empty one (the sector alone); three blocks; an
# image signed without padding.
head -c 100 /dev/urandom >app.bin
: >empty.bin
for key in rsa3072 p192 p256 p384; do sign --keyfile $key.pem --output $key.signed app.bin; done
sign --keyfile rsa3072.pem p256.pem p384.pem --output three.signed empty.bin
sign --keyfile p256.pem --skip-padding --output unpadded.signed app.bin
tail -c 4096 p256.signed | head -c 1216 >p256.block

seed signature_sector rsa 00 rsa3072.signed
seed signature_sector p192 00 p192.signed
seed signature_sector three-blocks 00 three.signed
seed signature_sector lone-block 07 p256.block
seed signature_sector unpadded 00 unpadded.signed

seed verify_v2 rsa 00 rsa3072.signed
seed verify_v2 p192 01 p192.signed
seed verify_v2 p256 02 p256.signed
seed verify_v2 p384 03 p384.signed
seed verify_v2 three-blocks 03 three.signed
seed verify_v2 three-blocks-by-digest 0b three.signed
seed verify_v2 unpadded 06 unpadded.signed
seed verify_v2 lone-block 72 p256.block

# Keys, each for a loader that reads it: the control byte's low four bits are the form (0 as
# text; 1 to 4 as DER in the PEM armour PUBLIC KEY, PRIVATE KEY, EC PRIVATE KEY, RSA PRIVATE KEY),
# its high four bits the loader (0 V2 private, 1 V2 public, 2 V2 either, 3 V1 private, 4 V1
# public, 5 V1 verification, which also takes the raw key).
openssl pkey -in rsa3072.pem -traditional -out rsa3072.traditional.pem
openssl pkey -in p256.pem -traditional -out p256.traditional.pem
openssl genpkey -quiet -algorithm ED25519 -out ed25519.pem
openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out k256.pem
openssl pkey -in p384.pem -aes-128-cbc -passout pass:fuzz -out p384.encrypted.pem
"$tool" extract-public-key --version 1 --keyfile p256.pem p256.raw >/dev/null
seed key_loaders rsa3072-traditional 00 rsa3072.traditional.pem
seed key_loaders rsa3072-traditional-either 20 rsa3072.traditional.pem
seed key_loaders p256-traditional-v1 30 p256.traditional.pem
seed key_loaders p256-traditional-v1-verification 50 p256.traditional.pem
seed key_loaders p384-pkcs8 00 p384.pem
seed key_loaders p384-pkcs8-v1 30 p384.pem
seed key_loaders p192-public 10 "$fuzz/keys/p192.pem"
seed key_loaders p256-public-v1 40 "$fuzz/keys/p256.pem"
seed key_loaders rsa3072-public-either 20 "$fuzz/keys/rsa3072.pem"
seed key_loaders ed25519 00 ed25519.pem
seed key_loaders secp256k1-v1 30 k256.pem
seed key_loaders encrypted 00 p384.encrypted.pem
seed key_loaders v1-raw 50 p256.raw
openssl pkey -in p256.pem -pubout -outform DER -out p256.spki.der
openssl pkey -pubin -in "$fuzz/keys/rsa3072.pem" -outform DER -out rsa3072.spki.der
openssl pkey -in p192.pem -outform DER -out p192.pkcs8.der
openssl ec -in p256.pem -outform DER -out p256.sec1.der 2>/dev/null
openssl rsa -in rsa3072.pem -traditional -outform DER -out rsa3072.pkcs1.der 2>/dev/null
seed key_loaders p256-public-der-v1 41 p256.spki.der
seed key_loaders rsa3072-public-der 11 rsa3072.spki.der
seed key_loaders p192-pkcs8-der 02 p192.pkcs8.der
seed key_loaders p256-sec1-der-v1-verification 53 p256.sec1.der
seed key_loaders rsa3072-pkcs1-der-either 24 rsa3072.pkcs1.der

# Firmware images: two segments; one segment and an appended digest; a header cut short.
bytes 'e9 02 02 20 00 00 38 40 ee 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00' >image.bin
bytes '00 00 38 40 04 00 00 00 aa bb cc dd 00 00 3c 40 02 00 00 00 11 22' >>image.bin
bytes '00 00 00 00 00 00 00 00 00 e4' >>image.bin
seed firmware_image two-segments "" image.bin
{ bytes 'e9 01 02 20 00 00 38 40 ee 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01'
  bytes '00 00 38 40 08 00 00 00 01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 ef'
  head -c 32 /dev/zero; } >digest.bin
seed firmware_image appended-digest "" digest.bin
head -c 20 image.bin >short.bin
seed firmware_image short-header "" short.bin

n=0
for text in 4096 0x1000 0X_ffff_0000 0b1010_1010 0o777 +12 18446744073709551615 18446744073709551616 -1; do
  printf '%s' "$text" >int.txt
  seed any_int "$((n += 1))" "" int.txt
done

for key in p192 p256 p384; do
  openssl dgst -sha256 -sign $key.pem -out $key.sig app.bin
  seed ecdsa_der $key "" $key.sig
done
bytes '30 06 02 01 01 02 01 01' >small.sig
seed ecdsa_der small "" small.sig

cat >full.ini <<'INI'
# A token and its PIN
[hsm_config]
pkcs11_lib = /usr/lib/softhsm/libsofthsm2.so
credentials = 1234 ; not a comment
slot = 07
label = signing key
label_pubkey: public key

[other]
slot = 1
INI
printf '\xef\xbb\xbf[hsm_config]\nPKCS11_LIB=/lib/p11.so\nSlot=0\nLabel=k\n' >prompt.ini
printf '[hsm_config]\npkcs11_lib=a\nslot=1\nslot=2\nlabel=k\ncredentials=x\n' >twice.ini
seed hsm_config full "" full.ini
seed hsm_config without-pin "" prompt.ini
seed hsm_config key-twice "" twice.ini

tail -c 65 p256.spki.der >point.bin
seed ec_point uncompressed '04 41' point.bin
openssl pkey -in p256.pem -pubout -outform DER -ec_conv_form compressed | tail -c 33 >compressed.bin
seed ec_point compressed '04 21' compressed.bin
seed ec_point sequence '30 41' point.bin
