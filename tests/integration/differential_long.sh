#!/usr/bin/env bash
# The long run of the differential tester: many seeds against a throwaway
# cluster of its own.  Each seed is a run of its own, so that one seed's
# failure (or hang, which it would show as the last step printed) does not
# hide the others; the seeds that failed are listed at the end with their
# logs.
#
#   differential_long.sh [--build DIR] [--seeds N] [--first SEED] [--steps N]
#                        [--jobs N] [--step-timeout SECONDS]
#
# Defaults: the build tree "build" of the source tree, 1000 seeds from seed
# 1, 150 operations each, 4 seeds at a time, and 120 s for a seed before it
# counts as hung.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
seeds=1000
first=1
steps=150
jobs=4
timeout=120
while (($#)); do
  case $1 in
  --build) build=$2; shift 2 ;;
  --seeds) seeds=$2; shift 2 ;;
  --first) first=$2; shift 2 ;;
  --steps) steps=$2; shift 2 ;;
  --jobs) jobs=$2; shift 2 ;;
  --step-timeout) timeout=$2; shift 2 ;;
  *) sed -n '2,14s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

tester=$build/tests/integration/differential_test
[ -x "$tester" ] || { echo "no tester at $tester: build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/differential_long.XXXXXX")
cluster=$work/cluster
logs=$work/logs
mkdir "$logs"
stop() { "$root/tools/minicluster.sh" stop "$cluster" >/dev/null 2>&1 || true; }
trap stop EXIT
"$root/tools/minicluster.sh" start "$cluster" >"$work/cluster.out" 2>&1 ||
  { echo "cluster start failed, see $work/cluster.out" >&2; exit 1; }

export VELTO_CLUSTER_DIR=$cluster VELTO_MODULES_DIR=$build/modules VELTO_DIFF_STEPS=$steps
export VELTO_DIFF_TRACE=1 VELTO_DIFF_SEEDS=1
run_seed() {
  local seed=$1 status=0
  VELTO_DIFF_FIRST_SEED=$seed timeout "$timeout" "$tester" >"$logs/$seed.log" 2>&1 || status=$?
  case $status in
  0) rm "$logs/$seed.log" ;;
  124) echo "seed $seed: hung after $(grep '^step' "$logs/$seed.log" | tail -1)" ;;
  *) echo "seed $seed: differs, see $logs/$seed.log" ;;
  esac
}
export -f run_seed
export logs timeout tester

start=$(date +%s)
seq "$first" $((first + seeds - 1)) | xargs -P "$jobs" -I{} bash -c 'run_seed {}' | tee "$work/findings"
failed=$(wc -l <"$work/findings")
echo "differential long run: $seeds seeds of $steps operations from seed $first in $(($(date +%s) - start)) s: $failed with findings (logs in $logs)"
((failed == 0))
