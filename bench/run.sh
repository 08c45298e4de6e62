#!/usr/bin/env bash
# bench/run.sh - runs the benchmarks on a throwaway cluster and writes the
# report docs/benchmarks.md with its plots in docs/benchmarks/.
#
#   bench/run.sh [--quick]
#
# Builds the normal tree (build/, or $VELTO_BUILD_DIR), starts a cluster with tools/minicluster.sh,
# mounts it with ceph-fuse for the POSIX side, runs cost_bench (the module's
# own cost, no cluster) and cluster_bench (module, raw libcephfs and POSIX
# calls side by side, interleaved at random over the repetitions), then
# stops everything it started and writes the report.  --quick runs a short
# version (few repetitions, small directories) to try the script; its report
# goes to the build tree, not to docs/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BUILD_DIR:-$root/build}
quick=0
if [[ ${1-} == --quick ]]; then
  quick=1
fi

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d /tmp/velto-bench.XXXXXX)
cluster=$work/cluster
mnt=$work/fuse
fuse_pid=
cleanup() {
  if [[ -n $fuse_pid ]]; then
    umount "$mnt" 2>/dev/null || fusermount3 -u "$mnt" 2>/dev/null || true
    kill "$fuse_pid" 2>/dev/null || true
    wait "$fuse_pid" 2>/dev/null || true
  fi
  if [[ -f $cluster/pids ]]; then
    "$root/tools/minicluster.sh" stop "$cluster" --clean || true
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

if ((quick)); then
  out=$build/bench-report/benchmarks.md
  repetitions=2 min_time=0.05
  export VELTO_BENCH_QUICK=1
else
  out=$root/docs/benchmarks.md
  repetitions=7 min_time=0.3
fi
plots=$(dirname "$out")/benchmarks
mkdir -p "$plots"

echo "run.sh: starting the cluster in $cluster"
"$root/tools/minicluster.sh" start "$cluster"

# The re-export: ceph-fuse with the settings that make it serve ACL
# attributes, in the foreground of a background job so that its PID is ours.
mkdir -p "$mnt"
fuse_note=
ceph-fuse -f -c "$cluster/client.conf" --id velto --client_acl_type=posix_acl \
  --fuse_default_permissions=0 "$mnt" >"$work/ceph-fuse.log" 2>&1 &
fuse_pid=$!
for _ in $(seq 100); do
  if mountpoint -q "$mnt"; then
    break
  fi
  if ! kill -0 "$fuse_pid" 2>/dev/null; then
    break
  fi
  sleep 0.2
done
if mountpoint -q "$mnt"; then
  export VELTO_POSIX_DIR=$mnt
  fuse_note="mounted with \`ceph-fuse -c client.conf --id velto --client_acl_type=posix_acl --fuse_default_permissions=0 DIR\` ($(ceph-fuse --version 2>/dev/null | head -n 1 | cut -d'(' -f1 | sed 's/ *$//'))."
else
  fuse_note="ceph-fuse could not mount the cluster: $(tail -n 3 "$work/ceph-fuse.log" | tr '\n' ' ')"
  echo "run.sh: $fuse_note" >&2
fi

export VELTO_CLUSTER_DIR=$cluster
export VELTO_MODULES_DIR=$build/modules
common=(--benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true
  --benchmark_report_aggregates_only=true --benchmark_out_format=json)

echo "run.sh: the module's own cost"
"$build/bench/cost_bench" "${common[@]}" --benchmark_min_time="$min_time" \
  --benchmark_out="$work/cost.json" >"$work/cost.txt"
echo "run.sh: the module, raw libcephfs and POSIX calls on the cluster"
"$build/bench/cluster_bench" "${common[@]}" --benchmark_min_time="$min_time" \
  --benchmark_filter=-'^connect/' --benchmark_out="$work/cluster.json" >"$work/cluster.txt"
echo "run.sh: connections"
"$build/bench/cluster_bench" --benchmark_repetitions=3 --benchmark_out_format=json \
  --benchmark_filter='^connect/' --benchmark_out="$work/connect.json" >"$work/connect.txt"

/usr/bin/python3 "$root/bench/report.py" \
  --cluster "$work/cluster.json" "$work/connect.json" --cost "$work/cost.json" \
  --fuse-note "$fuse_note" \
  --settings "$repetitions repetitions of at least ${min_time} s each; Google Benchmark $(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null)" \
  --out "$out" --plots "$plots"
cp "$work"/*.json "$work"/*.txt "$plots/" 2>/dev/null || true
echo "run.sh: wrote $out"
