#!/usr/bin/env bash
# The project's test command: installs what is missing, checks that the
# sources are laid out as .clang-format says (tools/format.sh --check),
# builds the module, the host layer, the tools and the tests three times (a
# normal tree, one with AddressSanitizer and UndefinedBehaviorSanitizer,
# one with ThreadSanitizer), runs clang-tidy over the product code with the
# checks .clang-tidy lists, then runs the unit tests in all trees, the tests
# of the module's worker pool and of the bridge's threads in the thread
# sanitizer's tree, and the integration tests, which start and stop their
# own throwaway CephFS clusters on 127.0.0.1; then the fault tests (label
# faults: daemons killed and restarted under a workload, several hosts on
# one file system), one cluster at a time; then the integration tests once
# more under valgrind's memcheck (label valgrind).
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
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_SANITIZE=thread
cmake --build "$root/build-tsan" -j "$jobs"

# Any report fails the command: every check is one the tree passes.
mapfile -t product < <(cd "$root" && find modules host tools -name '*.cpp' | sort)
run-clang-tidy -p "$root/build" -quiet -j "$jobs" "${product[@]/#/$root/}" >"$root/build/clang-tidy.log" 2>&1 || {
  grep -A3 -E 'warning:|error:' "$root/build/clang-tidy.log" >&2
  echo "test: clang-tidy reports the above (all of it: $root/build/clang-tidy.log)" >&2
  exit 1
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$root/build-asan" -L unit -j "$jobs" --output-on-failure
unset ASAN_OPTIONS UBSAN_OPTIONS
# The thread sanitizer's reports go to files, since the bridge in the
# background has no standard error; tests/tsan.supp says why its lines are
# there.  Its tests: the unit tests (the worker pool over the double) and
# those that run the pool and the bridge's threads on a cluster.
tsan_reports=$root/build-tsan/tsan-reports
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
# Address randomisation is off for them: the sanitizer's fixed memory
# layout does not survive kernels that randomise more bits than it expects.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$tsan_reports/report:suppressions=$root/tests/tsan.supp"
tsan=(setarch "$(uname -m)" --addr-no-randomize)
{
  "${tsan[@]}" ctest --test-dir "$root/build-tsan" -L unit -j "$jobs" --output-on-failure &&
    "${tsan[@]}" ctest --test-dir "$root/build-tsan" -R '^(async_io_test|file_data_test\.async_threads|fuse_test)$' --output-on-failure
} || {
  cat "$tsan_reports"/* >&2 2>/dev/null || true
  exit 1
}
unset TSAN_OPTIONS
ctest --test-dir "$root/build" -j "$jobs" -LE 'faults|valgrind' --output-on-failure
ctest --test-dir "$root/build" -L faults --output-on-failure
ctest --test-dir "$root/build" -j "$jobs" -L valgrind --output-on-failure
