#!/usr/bin/env bash
# Lays out the C and C++ sources with clang-format 14 and the project's
# .clang-format.
#
#   format.sh [PATH...]           format the files in place
#   format.sh --check [PATH...]   list the files whose layout differs; exit 1
#                                 when there is one, 0 when there is none
#
# The files are the .c, .cpp and .h files git knows or would add (tracked,
# or untracked and not ignored), all of them or those under the PATHs given.
# clang-format comes from tools/setup.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

check=false
if [ "${1:-}" = --check ]; then
  check=true
  shift
fi
case "${1:-}" in
-*)
  sed -n '2,11p' "$0" >&2
  exit 2
  ;;
esac

clang_format=$(command -v clang-format-14 || true)
if [ -z "$clang_format" ]; then
  echo "format: clang-format-14 is missing; tools/setup.sh installs it" >&2
  exit 2
fi

cd "$root"
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "$@" |
  grep -E '\.(c|cpp|h)$' | sort -u)

if ! $check; then
  ((${#files[@]} == 0)) || printf '%s\0' "${files[@]}" |
    xargs -0 -n 16 -P "$(nproc)" "$clang_format" -i --style=file
  exit 0
fi

differ=0
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    differ=1
  fi
done
exit "$differ"
