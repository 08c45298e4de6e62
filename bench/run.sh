#!/usr/bin/env bash
# bench/run.sh - runs the benchmarks on throwaway clusters and writes the
# report docs/benchmarks.md with the raw figures of the run in
# docs/benchmarks/.
#
#   bench/run.sh [--quick] [--repetitions N]
#
# Builds the normal tree (build/, or $VELTO_BUILD_DIR), starts two clusters
# with tools/minicluster.sh, one for the module and one for ceph-fuse (the
# POSIX side), so that the two clients share no MDS and no capabilities,
# and mounts ceph-fuse on each (the mount of the module's cluster is used
# only to show what sharing a cluster changes).  It runs cost_bench (the
# module's own cost, no cluster) and cluster_bench (module, raw libcephfs
# and POSIX calls side by side, interleaved at random over the
# repetitions), then stops everything it started and writes the report.
#
# Every run keeps its figures in docs/benchmarks/run-2/ after moving the
# run before it to docs/benchmarks/run-1/; the report states every figure
# of the new run with its confidence interval and compares the two runs.
# --repetitions sets the repetitions of every benchmark (default 9, the
# fewest that give a 95% interval of a median that does not reach the
# extremes).  --quick runs a short version (few repetitions, small
# directories) to try the script; its report goes to the build tree, not
# to docs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BUILD_DIR:-$root/build}
quick=0
repetitions=9
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --repetitions)
      repetitions=${2:?--repetitions needs a number}
      shift
      ;;
    *)
      echo "usage: bench/run.sh [--quick] [--repetitions N]" >&2
      exit 2
      ;;
  esac
  shift
done

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

# The commit measured, "+changes" when the code (all but docs/) differs
# from it.
commit_of_code() {
  local c
  c=$(git -C "$root" rev-parse --short HEAD 2>/dev/null) || { echo unknown; return; }
  git -C "$root" diff --quiet HEAD -- . ':!docs' || c+="+changes"
  echo "$c"
}

commit=$(commit_of_code)

work=$(mktemp -d /tmp/velto-bench.XXXXXX)
clusters=("$work/cluster" "$work/cluster-fuse")
mounts=("$work/fuse-shared" "$work/fuse")
fuse_pids=()
cleanup() {
  local i
  for i in "${!fuse_pids[@]}"; do
    umount "${mounts[$i]}" 2>/dev/null || fusermount3 -u "${mounts[$i]}" 2>/dev/null || true
    kill "${fuse_pids[$i]}" 2>/dev/null || true
    wait "${fuse_pids[$i]}" 2>/dev/null || true
  done
  for c in "${clusters[@]}"; do
    if [[ -f $c/pids ]]; then
      "$root/tools/minicluster.sh" stop "$c" --clean || true
    fi
  done
  rm -rf -- "$work"
}
trap cleanup EXIT

if ((quick)); then
  docs=$build/bench-report
  repetitions=2 min_time=0.05
  export VELTO_BENCH_QUICK=1
else
  docs=$root/docs
  min_time=0.2
  export VELTO_BENCH_ALTERNATING_TIME=1
fi
runs=$docs/benchmarks
mkdir -p "$runs"

echo "run.sh: starting the clusters in $work"
"$root/tools/minicluster.sh" start "${clusters[0]}" &
start_module=$!
"$root/tools/minicluster.sh" start "${clusters[1]}" &
start_fuse=$!
wait "$start_module"
wait "$start_fuse"

# The re-export: ceph-fuse with the settings that make it serve ACL
# attributes, in the foreground of a background job so that its PID is
# ours.  mount_fuse CLUSTER DIR: 0 once mounted.
mount_fuse() {
  mkdir -p "$2"
  ceph-fuse -f -c "$1/client.conf" --id velto --client_acl_type=posix_acl \
    --fuse_default_permissions=0 "$2" >"$2.log" 2>&1 &
  fuse_pids+=($!)
  for _ in $(seq 100); do
    if mountpoint -q "$2"; then
      return 0
    fi
    if ! kill -0 "${fuse_pids[-1]}" 2>/dev/null; then
      break
    fi
    sleep 0.2
  done
  mountpoint -q "$2"
}
fuse_note=
if mount_fuse "${clusters[1]}" "${mounts[1]}"; then
  export VELTO_POSIX_DIR=${mounts[1]}
  fuse_note="mounted with \`ceph-fuse -c client.conf --id velto --client_acl_type=posix_acl --fuse_default_permissions=0 DIR\` ($(ceph-fuse --version 2>/dev/null | head -n 1 | cut -d'(' -f1 | sed 's/ *$//'))."
else
  fuse_note="ceph-fuse could not mount the cluster: $(tail -n 3 "${mounts[1]}.log" | tr '\n' ' ')"
  echo "run.sh: $fuse_note" >&2
fi
if mount_fuse "${clusters[0]}" "${mounts[0]}"; then
  export VELTO_POSIX_SHARED_DIR=${mounts[0]}
else
  echo "run.sh: ceph-fuse could not mount the module's cluster; the shared-cluster comparisons are left out" >&2
fi

export VELTO_CLUSTER_DIR=${clusters[0]}
export VELTO_MODULES_DIR=$build/modules
common=(--benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true
  --benchmark_display_aggregates_only=true --benchmark_out_format=json)

started=$(date +%s)
echo "run.sh: the module's own cost"
"$build/bench/cost_bench" "${common[@]}" --benchmark_min_time="$min_time" \
  --benchmark_out="$work/cost.json" >"$work/cost.txt"
echo "run.sh: the module, raw libcephfs and POSIX calls on the clusters"
"$build/bench/cluster_bench" "${common[@]}" --benchmark_min_time="$min_time" \
  --benchmark_filter=-'^connect/' --benchmark_out="$work/cluster.json" >"$work/cluster.txt"
echo "run.sh: connections"
"$build/bench/cluster_bench" --benchmark_repetitions="$repetitions" --benchmark_out_format=json \
  --benchmark_display_aggregates_only=true \
  --benchmark_filter='^connect/' --benchmark_out="$work/connect.json" >"$work/connect.txt"
took=$(($(date +%s) - started))

# This run becomes run-2; the one before it, run-1.
rm -rf -- "$runs/run-1"
if [[ -d $runs/run-2 ]]; then
  mv -- "$runs/run-2" "$runs/run-1"
fi
mkdir -p "$runs/run-2"
cp "$work"/*.json "$work"/*.txt "$runs/run-2/"
# What the report needs to be written again from the run's files alone
# (bench/report.py --run DIR [--previous DIR] --out FILE).
/usr/bin/python3 -c 'import json, sys; json.dump(dict(zip(("fuse_note", "settings", "commit"), sys.argv[1:])), open(sys.argv[4], "w"), indent=1)' \
  "$fuse_note" "$repetitions repetitions; separate benchmarks at least ${min_time} s per repetition, alternating comparisons ${VELTO_BENCH_ALTERNATING_TIME:-0.001} s; Google Benchmark $(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null); the benchmarks took ${took} s" \
  "$commit" "$runs/run-2/run.json"
previous=()
if [[ -f $runs/run-1/figures.json ]]; then
  previous=(--previous "$runs/run-1")
fi
/usr/bin/python3 "$root/bench/report.py" --run "$runs/run-2" "${previous[@]}" --out "$docs/benchmarks.md"
echo "run.sh: wrote $docs/benchmarks.md and $runs/run-2/"
