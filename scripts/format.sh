#!/usr/bin/env bash
# Formats the tree's C and C++ sources with the checked-in .clang-format, in place.
# Usage: scripts/format.sh [--check] [files...]
#   --check  changes nothing: lists each file that differs from the format with the number of its
#            lines that would change, and fails when there is any.
#   files    only these (by default every C and C++ file of the tree, tracked or new).
# Left alone: the build folders, and what is generated or someone else's (see `excluded`).
# Needs clang-format (Debian: clang-format); CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi

fmt=${CLANG_FORMAT:-}
if [ -z "$fmt" ]; then
  fmt=$(command -v clang-format || ls /usr/bin/clang-format-[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ -z "$fmt" ] || ! command -v "$fmt" >/dev/null; then
  echo "format.sh: clang-format not found (Debian: apt-get install clang-format)" >&2
  exit 2
fi

# Generated files (moxsm_version.h and the like) are written into the build folders only; a
# header that comes from another project would be listed here.
excluded='^(build[^/]*|out)/'

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' | grep -Ev "$excluded" | sort -u)
fi

if [ $check = 0 ]; then
  "$fmt" -i --style=file "${files[@]}"
  echo "format.sh: formatted ${#files[@]} files with $("$fmt" --version | head -n 1)"
  exit 0
fi

differ=0 lines=0
for f in "${files[@]}"; do
  n=$("$fmt" --style=file "$f" | diff -U0 "$f" - | grep -c '^-[^-]' || true)
  if [ "$n" -gt 0 ]; then
    echo "$f: $n lines"
    differ=$((differ + 1)) lines=$((lines + n))
  fi
done
if [ $differ -gt 0 ]; then
  echo "format.sh: $differ of ${#files[@]} files differ from .clang-format ($lines lines)" >&2
  exit 1
fi
echo "format.sh: all ${#files[@]} files follow .clang-format"
