#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Drives the generated bash completion the way bash does on the tab key, and checks that the
# options it offers for each command are exactly those of the command's --help. Loads the zsh
# completion in zsh and checks that it registers itself for tarnsecure.
# Usage: completion_test.sh TARNSECURE BASH_COMPLETION ZSH_COMPLETION
set -uo pipefail
export LC_ALL=C
tarnsecure=$(realpath "$1")
bash_completion=$(realpath "$2")
zsh_completion=$(realpath "$3")
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
failures=0
checks=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir sub
touch a.pem b.bin sub/c.bin

# shellcheck source=/dev/null
source "$bash_completion"
complete -p tarnsecure >/dev/null || fail "the script does not register a completion for tarnsecure"

# The words offered for a command line whose last word is the one being completed, sorted.
offered() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _tarnsecure
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

# expect "WORDS OFFERED" tarnsecure ARGS... CURRENT
expect() {
  local want=$1
  shift
  checks=$((checks + 1))
  local got
  got=$(offered "$@")
  [[ $got == "$want" ]] || fail "completing [$*]: offered [$got], expected [$want]"
}

# expect_some "WORD..." tarnsecure ARGS... CURRENT: each word offered (among others)
expect_some() {
  local wanted=$1
  shift
  checks=$((checks + 1))
  local got
  got=" $(offered "$@") "
  for word in $wanted; do
    [[ $got == *" $word "* ]] || fail "completing [$*]: [$word] not offered in [$got]"
  done
}

# Commands and the group's own options; the deprecated command is not offered.
expect_some "--version -h --help sign-data verify-signature signature-info-v2 digest-sbv2-public-key" tarnsecure ""
[[ " $(offered tarnsecure "") " == *" digest-rsa-public-key "* ]] && fail "the deprecated command is offered"
expect "sign-data signature-info-v2" tarnsecure sig
expect "--version" tarnsecure --ver
# Choices.
expect "1 2" tarnsecure sign-data --version ""
expect "1 2" tarnsecure verify-signature -v ""
expect "1 2" tarnsecure sign-data --version = ""
expect "ecdsa192 ecdsa256 ecdsa384" tarnsecure generate-signing-key --scheme ecdsa
expect "rsa3072" tarnsecure generate-signing-key --keyfile x.pem -s r
# File names where a file is expected, also after the first of several values and for the
# positional argument.
expect "a.pem b.bin sub" tarnsecure sign-data --keyfile ""
expect "a.pem b.bin sub" tarnsecure sign-data --keyfile a.pem ""
expect "sub/c.bin" tarnsecure encrypt-flash-data --output sub/
expect "a.pem" tarnsecure signature-info-v2 a
expect "a.pem b.bin sub" tarnsecure verify-signature --version 2 --hsm-config ""
# Nothing where a number or nothing is expected.
expect "" tarnsecure encrypt-flash-data --address ""
expect "" tarnsecure encrypt-flash-data --flash_crypt_conf ""
expect "" tarnsecure digest-sbv2-public-key --keyfile a.pem ""
expect "" tarnsecure no-such-command ""
# Options of a command.
expect "--skip-padding" tarnsecure verify-signature --version 2 --sk
expect "--aes-xts" tarnsecure encrypt-flash-data --keyfile a.pem --aes
expect "--address --aes-xts" tarnsecure decrypt-flash-data --a

# For every command that --help lists, the options offered are exactly those its help shows.
commands=$("$tarnsecure" --help | sed -n '/^Commands:/,$p' | grep -oE '^  [a-z0-9-]+' | tr -d ' ')
[[ -n $commands ]] || fail "no command found in the help"
for command in $commands; do
  checks=$((checks + 1))
  from_help=$("$tarnsecure" "$command" --help | grep -oE '^  (-[a-zA-Z], )?--[a-z0-9_-]+' |
    tr -d ' ' | tr ',' '\n' | sort | tr '\n' ' ' | sed 's/ $//')
  offered_now=$(offered tarnsecure "$command" -)
  [[ $offered_now == "$from_help" ]] || fail "$command: completion offers [$offered_now], help shows [$from_help]"
done

# zsh: the script parses and compinit finds it for the tarnsecure command.
checks=$((checks + 1))
zsh -n "$zsh_completion" || fail "the zsh completion does not parse"
mkdir zsh-functions
cp "$zsh_completion" zsh-functions/_tarnsecure
checks=$((checks + 1))
registered=$(HOME=$work zsh -f -c 'fpath=(./zsh-functions $fpath); autoload -Uz compinit; compinit -u -D;
  print -r -- ${_comps[tarnsecure]}')
[[ $registered == _tarnsecure ]] || fail "zsh does not take _tarnsecure for tarnsecure (got [$registered])"

# zsh on a pseudo-terminal: what the tab key brings.
touch uniquely-named.bin
driver=$here/zsh_complete.zsh
zsh_expect() {
  checks=$((checks + 1))
  (cd "$work" && zsh -f "$driver" "$work/zsh-functions" "$1" "$2") || fail "zsh: [$1] does not bring [$2]"
}
zsh_expect $'tarnsecure signature-i\t' "signature-info-v2"
zsh_expect $'tarnsecure verify-signature --skip\t' "--skip-padding"
zsh_expect $'tarnsecure generate-signing-key --scheme rsa\t' "rsa3072"
zsh_expect $'tarnsecure sign-data --version \t\t' "1  2"
zsh_expect $'tarnsecure sign-data --keyfile uniq\t' "uniquely-named.bin"
zsh_expect $'tarnsecure encrypt-flash-data --aes\t' "--aes-xts"

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
