#!/usr/bin/env bash
# Builds and runs the fuzz target of the POSIX ACL attribute format.
#
#   fuzz.sh build DIR          configure DIR as a clang tree, build the target
#   fuzz.sh short DIR          build, then a short run on the seed corpus
#   fuzz.sh long DIR [RUNS]    build, then RUNS executions (default 10000000)
#                              growing the corpus kept in DIR/corpus
#   fuzz.sh run BINARY short|long [RUNS] [CORPUS]
#                              run an already built target
#
# The checked-in seeds (fuzz/corpus/posixacl_xattr) are only read; new
# inputs go to a work corpus.  A crash leaves its input as crash-* in the
# current directory and makes the script fail.  Runs use a fixed seed, so
# a short run always executes the same inputs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=$root/fuzz/corpus/posixacl_xattr
target=posixacl_xattr_fuzz

usage() {
  sed -n '2,14p' "$0" >&2
  exit 2
}

build() {
  local dir=$1
  mkdir -p "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >"$dir/fuzz-configure.log" 2>&1 ||
    { cat "$dir/fuzz-configure.log" >&2; exit 1; }
  cmake --build "$dir" --target "$target" >"$dir/fuzz-build.log" 2>&1 ||
    { cat "$dir/fuzz-build.log" >&2; exit 1; }
  echo "$dir/fuzz/$target"
}

run() {
  local bin=$1 mode=$2 runs=${3:-} corpus=${4:-}
  local args=(-seed=1 -max_len=1024 -print_final_stats=1)
  case $mode in
  short)
    runs=${runs:-200000}
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/posixacl-fuzz.XXXXXX")
    trap "rm -rf '$corpus'" EXIT
    ;;
  long)
    runs=${runs:-10000000}
    corpus=${corpus:-$(dirname "$bin")/corpus}
    mkdir -p "$corpus"
    ;;
  *) usage ;;
  esac
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/posixacl-fuzz-log.XXXXXX")
  local status=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    "$bin" "${args[@]}" -runs="$runs" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|Done [0-9]+ runs)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    rm -f "$log"
    exit "$status"
  fi
  rm -f "$log"
}

[ $# -ge 2 ] || usage
cmd=$1
shift
case $cmd in
build) build "$1" ;;
short) run "$(build "$1")" short ;;
long) run "$(build "$1")" long "${2:-}" ;;
run) run "$@" ;;
*) usage ;;
esac
