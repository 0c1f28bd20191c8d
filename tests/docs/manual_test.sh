#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks the generated manual page: it renders without a single warning, and it documents every
# command and every option that --help shows, each under its own command.
# Usage: manual_test.sh TARNSECURE MANUAL
set -uo pipefail
export LC_ALL=C
tarnsecure=$1
manual=$2
failures=0
checks=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

checks=$((checks + 1))
warnings=$(groff -man -ww -z "$manual" 2>&1)
[[ $? -eq 0 && -z $warnings ]] || fail "groff warns: $warnings"

text=$(groff -man -Tascii -P-cbou "$manual" 2>/dev/null)

for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  checks=$((checks + 1))
  grep -qx "$section" <<<"$text" || fail "no section $section"
done
checks=$((checks + 1))
grep -q "NO_COLOR" <<<"$text" || fail "NO_COLOR is not described"
checks=$((checks + 1))
version=$("$tarnsecure" --version)
grep -qF "$version" <<<"$text" || fail "the page does not carry the version ($version)"

commands=$("$tarnsecure" --help | sed -n '/^Commands:/,$p' | grep -oE '^  [a-z0-9-]+' | tr -d ' ')
[[ -n $commands ]] || fail "no command found in the help"
for command in $commands; do
  checks=$((checks + 1))
  # The command's subsection: from its heading to the next heading of either level.
  part=$(awk -v name="$command" '
    $0 ~ "^   " name "( \\(deprecated\\))?$" { inside = 1; next }
    inside && /^(   )?[^ ]/ { exit }
    inside { print }' <<<"$text")
  if [[ -z $part ]]; then
    fail "$command has no section"
    continue
  fi
  usage=$("$tarnsecure" "$command" --help | sed -n 's/^Usage: //p')
  grep -qF -- "$usage" <<<"$part" || fail "$command: usage line [$usage] not in its section"
  for option in $("$tarnsecure" "$command" --help | grep -oE '^  (-[a-zA-Z], )?--[a-z0-9_-]+' | grep -oE -- '--[a-z0-9_-]+'); do
    [[ $option == --help ]] && continue
    grep -qE -- "(^|[ ,])$option( |,|$)" <<<"$part" || fail "$command: $option not in its section"
  done
done

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
