#!/usr/bin/env bash
# The project's test command: installs what is missing, checks that the
# sources are laid out as .clang-format says (tools/format.sh --check),
# builds the module, the host layer, the tools and the tests twice (a
# normal tree and one with AddressSanitizer and UndefinedBehaviorSanitizer),
# then runs the unit tests in both trees and the integration tests, which
# start and stop their own throwaway CephFS clusters on 127.0.0.1; then the
# fault tests (label faults: daemons killed and restarted under a workload,
# several hosts on one file system), one cluster at a time; then the
# integration tests once more under valgrind's memcheck (label valgrind).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/tools/setup.sh"
"$root/tools/format.sh" --check || {
  echo "test: the files above differ from .clang-format; tools/format.sh lays them out" >&2
  exit 1
}

cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j "$jobs"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTO_SANITIZE=ON
cmake --build "$root/build-asan" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$root/build-asan" -L unit -j "$jobs" --output-on-failure
unset ASAN_OPTIONS UBSAN_OPTIONS
ctest --test-dir "$root/build" -j "$jobs" -LE 'faults|valgrind' --output-on-failure
ctest --test-dir "$root/build" -L faults --output-on-failure
ctest --test-dir "$root/build" -j "$jobs" -L valgrind --output-on-failure
