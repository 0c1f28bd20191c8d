#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Refuses an include that runs against the layer order. Lowest first:
#   tarntool -> common (with the public headers include/tarnsecure/error.hpp, messages.hpp and token_listing.hpp)
#   -> keys -> (flash_encryption, tarn_hsm_sign) -> (secure_boot_v1, secure_boot_v2) -> record -> api (with its public headers include/tarnsecure/api.hpp and tokens.hpp)
#   -> cli (with its public header include/tarnsecure/tarnsecure.hpp) -> (app, tools)
# A folder includes from itself and from lower layers only; two folders of one layer never
# include each other. Prints every wrong include and exits 1 when there is one.
set -euo pipefail
root="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"

declare -A rank=([tarntool]=0 [common]=1 [keys]=2 [flash_encryption]=3 [tarn_hsm_sign]=3
                 [secure_boot_v1]=4 [secure_boot_v2]=4 [record]=5 [api]=6 [cli]=7 [app]=8 [tools]=8)

folder_of() {
  case "$1" in
    tarntool/*) echo tarntool ;;
    src/*) local rest="${1#src/}"; echo "${rest%%/*}" ;;
    include/tarnsecure/api.hpp | include/tarnsecure/tokens.hpp) echo api ;;
    include/tarnsecure/error.hpp | include/tarnsecure/messages.hpp | include/tarnsecure/token_listing.hpp) echo common ;;
    include/tarnsecure/*) echo cli ;;
    app/*) echo app ;;
    tools/*) echo tools ;;
  esac
}

status=0
while IFS= read -r file; do
  from="$(folder_of "$file")"
  [ -n "$from" ] || continue
  if [ -z "${rank[$from]+set}" ]; then
    echo "$file: folder \"$from\" has no place in the layer order" >&2
    status=1
    continue
  fi
  while IFS= read -r included; do
    to="${included%%/*}"
    # The public headers: the error and the message sink that every operation uses, the typed
    # interface, and the callable entry of the command line.
    if [ "$included" = tarnsecure/error.hpp ] || [ "$included" = tarnsecure/messages.hpp ] ||
      [ "$included" = tarnsecure/token_listing.hpp ]; then
      to=common
    elif [ "$included" = tarnsecure/api.hpp ] || [ "$included" = tarnsecure/tokens.hpp ]; then
      to=api
    elif [ "$to" = tarnsecure ]; then
      to=cli
    fi
    [ "$to" != "$included" ] || continue
    [ -n "${rank[$to]+set}" ] || continue
    if [ "$to" != "$from" ] && [ "${rank[$to]}" -ge "${rank[$from]}" ]; then
      echo "$file: includes \"$included\" from layer \"$to\", which is not below \"$from\"" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$root/$file")
done < <(cd "$root" && find tarntool src include app tools -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.in' \) | sort)
exit $status
