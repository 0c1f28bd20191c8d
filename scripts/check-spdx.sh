#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Refuses a source, header, script or CMake file that does not start with the licence line
#   SPDX-License-Identifier: Apache-2.0
# (in a comment of the file's kind) on its first line, or on its second after a "#!" line.
# Templates (NAME.in) count as the file they make. The files are those git knows of, also new
# ones not yet added, when the tree is a git checkout; otherwise every file outside build folders.
# Prints every file without the line and exits 1 when there is one.
set -euo pipefail
root="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"
cd "$root"
line="SPDX-License-Identifier: Apache-2.0"

list_files() {
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
    git ls-files --cached --others --exclude-standard
  else
    find . -path ./.git -prune -o -path './build*' -prune -o -type f -print | sed 's|^\./||'
  fi
}

# Whether the file must carry the line: by its name, or by a "#!" first line.
wants_line() {
  local name="${1##*/}"
  name="${name%.in}"
  case "$name" in
    CMakeLists.txt | *.cpp | *.hpp | *.c | *.h | *.cmake | *.pc | *.sh | *.bash | *.zsh | *.py) return 0 ;;
  esac
  [[ $2 == "#!"* ]]
}

status=0
while IFS= read -r file; do
  [ -f "$file" ] || continue  # removed, not yet committed
  first="" second=""
  { IFS= read -r first && IFS= read -r second; } <"$file" 2>/dev/null || true
  wants_line "$file" "$first" || continue
  [[ $first == "#!"* ]] && first=$second
  if ! [[ $first =~ ^(#|//|/\*|--)\ "$line"(\ \*/)?$ ]]; then
    echo "$file: does not start with \"$line\"" >&2
    status=1
  fi
done < <(list_files | LC_ALL=C sort)
exit $status
