#!/usr/bin/env zsh
# SPDX-License-Identifier: Apache-2.0
# Types a command line and the tab key into an interactive zsh on a pseudo-terminal, with the
# completion functions of a folder, and waits for a text to appear on the screen.
# Usage: zsh -f zsh_complete.zsh FUNCTION_FOLDER KEYS EXPECTED
# Exits 0 once EXPECTED appears; 1, showing the screen, when it has not appeared in 30 seconds.
zmodload zsh/zpty
local folder=$1 keys=$2 expected=$3
zpty shell "HOME=${folder:h} TERM=dumb zsh -f -i"
zpty -w shell "PS1='> '; fpath=(${(q)folder} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w -n shell $keys
local screen= chunk
integer waited=0
while (( waited < 300 )); do
  while zpty -r -t shell chunk; do screen+=$chunk; done
  # The screen from the typed line on, without the shell's echo of the set-up line.
  if [[ ${screen#*> *> } == *$expected* ]]; then
    zpty -d shell
    exit 0
  fi
  sleep 0.1
  (( waited++ ))
done
zpty -d shell
print -r -- "expected [$expected] after [${keys//$'\t'/<TAB>}]; the screen shows:"
print -r -- ${screen//$'\r'/}
exit 1
