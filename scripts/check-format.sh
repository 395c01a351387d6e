#!/usr/bin/env bash
# Checks that every tracked C/C++ source is formatted as the root .clang-format says, with the
# clang-format that scripts/install-deps.sh installs. Lists the files that differ and fails.
# Usage: scripts/check-format.sh [--fix]   (--fix formats those files in place)
set -euo pipefail
cd "$(dirname "$0")/.."

# Paths left out of the check (an extended regular expression on the path; empty: none).
FORMAT_EXCLUDE=''

clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null 2>&1 || {
  echo "check-format: $clang_format not found (scripts/install-deps.sh installs it)" >&2
  exit 2
}

mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' '*.cc' |
  { if [ -n "$FORMAT_EXCLUDE" ]; then grep -Ev "$FORMAT_EXCLUDE" || true; else cat; fi; })

if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P 4 "$clang_format" -i
  exit 0
fi

# --dry-run names every file it would change in a "file:line:col: ... [-Wclang-format-violations]"
# diagnostic; one line per file is enough.
bad=$(printf '%s\0' "${files[@]}" | xargs -0 -n 64 -P 4 "$clang_format" --dry-run 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: .*clang-format-violations.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "check-format: these files are not formatted (scripts/check-format.sh --fix formats them):" >&2
  echo "$bad" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
