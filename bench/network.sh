#!/usr/bin/env bash
# bench/network.sh - the module on a networked cluster: host processes in
# network namespaces of their own, with a delayed link each, against a
# cluster with two active MDS ranks and three OSDs (tools/netcluster.sh).
# Writes docs/benchmarks/network.md, its plot network.png and its figures
# network.tsv.
#
#   bench/network.sh [--quick] [--seconds S]
#
# Scaling: for one-way delays of 0 and 1 ms, and for N = 1, 2, 4 and 8 host
# processes at once, each in its own namespace with its own connection
# (host K on the share of rank K mod 2, so both ranks serve), the aggregate
# operations per second of create+close+unlink, stat, 1 MiB write+fsync
# and 1 MiB read (bench/net_host), for the module and for the same N
# processes each on a ceph-fuse mount of its own in its namespace.  While
# each step runs, the round trip from one of its hosts to the cluster is
# measured (ping), since it grows when the CPUs are busy.
#
# Asynchronous requests: where the build has async_io_bench, it runs on
# one host at each of 0, 1 and 5 ms one-way delay, on the share of rank 1:
# 4 KiB reads at random places of a 256 MiB file (larger than the client's
# cache), then as many 4 KiB writes of a new file and one flush, through
# pread_send/pwrite_send, with 1, 4, 16 and 64 outstanding, "ceph:async io"
# inline and threads (pools of 8 and 64) in alternating rounds.  The round
# trip from that host is measured over and over while it runs.
#
# --seconds sets the length of each step (default 5); --quick runs 1 s
# steps with N = 1 and 2 and writes its report to the build tree;
# --async-only runs only the asynchronous requests and keeps the scaling
# figures of the last full run (network.tsv beside the report).
# Everything runs as root (network namespaces) and stops by itself: the
# network cluster has a lifetime of its own, and every step is bounded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BUILD_DIR:-$root/build}
seconds=5 quick=0 async_only=0
while (($#)); do
  case $1 in
    --quick) quick=1 seconds=1; shift ;;
    --async-only) async_only=1; shift ;;
    --seconds)
      [[ ${2-} =~ ^[1-9][0-9]*$ ]] || { echo "network.sh: --seconds needs a number" >&2; exit 2; }
      seconds=$2; shift 2 ;;
    *) echo "usage: bench/network.sh [--quick] [--seconds S] [--async-only]" >&2; exit 2 ;;
  esac
done

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target net_host vfs_ceph async_io_bench

if ((quick)); then
  out=$build/bench-report/network.md
  counts=(1 2)
else
  out=$root/docs/benchmarks/network.md
  counts=(1 2 4 8)
fi
mkdir -p "$(dirname "$out")"
kept_results=$(dirname "$out")/network.tsv
if ((async_only)); then
  [[ -s $kept_results ]] || { echo "network.sh: --async-only needs $kept_results" >&2; exit 1; }
  counts=(1)
fi
max=${counts[-1]}
delays=(0 1)
async_delays=(0 1 5)
ops=(create stat write read)

work=$(mktemp -d /tmp/velto-net.XXXXXX)
net=$work/net
netcluster=$root/tools/netcluster.sh
host=$build/bench/net_host
cleanup() {
  "$netcluster" stop "$net" || true
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "network.sh: starting the network cluster in $net"
"$netcluster" start "$net" --hosts "$max" --delay "${delays[0]}" --modules "$build/modules" \
  --lifetime 5400 --mons 3
# Hosts 1..max have the first delay, the next max the second one.
for ((k = 1; k <= max; k++)); do
  "$netcluster" add-host "$net" --delay "${delays[1]}" >/dev/null
done
# The asynchronous requests run on h1 (0 ms), h(max+1) (1 ms) and this one.
async_hosts=(1 "$((max + 1))" "$((2 * max + 1))")
"$netcluster" add-host "$net" --delay "${async_delays[2]}" >/dev/null
conf=$net/shares.conf
cluster_conf=$net/cluster/client.conf

share_of() { echo "rank$(($1 % 2))"; }

# Runs on host K: net_host with ARGS, bounded in time.
on_host() {
  local k=$1
  shift
  timeout -k 5 "$((seconds + 60))" "$netcluster" exec "$net" "h$k" "$host" "$@"
}

idle_rtt=()
for i in 0 1; do
  idle_rtt+=("$("$netcluster" rtt "$net" "h$((i * max + 1))" 40)")
done

# ceph-fuse mounts of hosts FIRST..LAST, each in its namespace, under
# $work/mnt/hK; umount_hosts unmounts them and waits for their processes.
mount_hosts() {
  local k
  for ((k = $1; k <= $2; k++)); do
    mkdir -p "$work/mnt/h$k"
    timeout -k 5 60 "$netcluster" exec "$net" "h$k" ceph-fuse -c "$cluster_conf" --id velto \
      "$work/mnt/h$k" >>"$work/ceph-fuse.log" 2>&1 ||
      { echo "network.sh: ceph-fuse on h$k failed (see below)" >&2; tail -n 5 "$work/ceph-fuse.log" >&2; exit 1; }
  done
}
umount_hosts() {
  local k
  for ((k = $1; k <= $2; k++)); do
    fusermount3 -u "$work/mnt/h$k" 2>/dev/null || umount -l "$work/mnt/h$k" 2>/dev/null || true
  done
  # ceph-fuse ends a moment after its unmount.
  for _ in $(seq 100); do
    ! findmnt -rn -o TARGET | grep -q "^$work/mnt/" && break
    sleep 0.1
  done
}

results=$work/network.tsv
printf 'delay_ms\thosts\tside\top\tops_per_s\tops\terrors\trtt_ms\tlate_s\n' >"$results"

# One step: N processes of SIDE doing OP on hosts FIRST.., started
# together; the sum of their rates and the round trip measured meanwhile.
step() {
  local delay=$1 n=$2 side=$3 op=$4 first=$5 k start_at rtt
  local -a pids=() files=()
  start_at=$(($(date +%s) + 3 + n / 2))
  for ((k = first; k < first + n; k++)); do
    local f=$work/out.$k
    files+=("$f")
    if [[ $side == module ]]; then
      on_host "$k" --config "$conf" --share "$(share_of "$k")" --op "$op" --name "$(name_of "$k")" \
        --seconds "$seconds" --start-at "$start_at" >"$f" &
    else
      on_host "$k" --dir "$work/mnt/h$k/$(share_of "$k")" --op "$op" --name "$(name_of "$k")" \
        --seconds "$seconds" --start-at "$start_at" >"$f" &
    fi
    pids+=("$!")
  done
  sleep "$((start_at - $(date +%s)))" 2>/dev/null || true
  rtt=$("$netcluster" rtt "$net" "h$first" 20 2>/dev/null || echo nan)
  local failed=0
  for k in "${pids[@]}"; do
    wait "$k" || failed=1
  done
  ((failed == 0)) || echo "network.sh: $side $op on $n host(s) at $delay ms had failures" >&2
  # A process that printed no figures (it could not connect) counts as failed.
  awk -v d="$delay" -v n="$n" -v s="$side" -v o="$op" -v r="$rtt" '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      if (v["seconds"] > 0) rate += v["ops"] / v["seconds"]; ops += v["ops"]; err += v["errors"]
      if (v["late"] > late) late = v["late"] }
    END { err += n - NR
      printf "%s\t%s\t%s\t%s\t%.1f\t%d\t%d\t%s\t%.3f\n", d, n, s, o, rate, ops, err, r, late }' \
    "${files[@]}" >>"$results"
  tail -n 1 "$results"
}

# Every host's files, written by the module (so that no ceph-fuse mount
# holds them in its cache before it reads them).  Host K and host K + max
# (the same place on the other delay) share the directory hJ, J = K mod
# max, and so do the module and ceph-fuse: the steps take turns, and the
# in-memory stores hold one set of files.
name_of() { echo "h$((($1 - 1) % max + 1))"; }

# The scaling steps: the hosts' files, then every step.
scaling() {
  echo "network.sh: writing the hosts' files"
  pids=()
  for ((k = 1; k <= max; k++)); do
    on_host "$k" --config "$conf" --share "$(share_of "$k")" --op prep --name "$(name_of "$k")" &
    pids+=("$!")
  done
  for p in "${pids[@]}"; do
    wait "$p"
  done

  for i in 0 1; do
    delay=${delays[i]} first=$((i * max + 1))
    for n in "${counts[@]}"; do
      for op in "${ops[@]}"; do
        step "$delay" "$n" module "$op" "$first"
      done
      # Fresh mounts for each N, so that no read is served from a cache.
      mount_hosts "$first" "$((first + n - 1))"
      for op in "${ops[@]}"; do
        step "$delay" "$n" fuse "$op" "$first"
      done
      umount_hosts "$first" "$((first + n - 1))"
    done
  done
}

if ((async_only)); then
  cp "$kept_results" "$results"
else
  scaling
fi

aio=$work/aio
mkdir -p "$aio"
echo "network.sh: asynchronous requests at ${async_delays[*]} ms one-way"
# The scaling files go first: the in-memory stores have no room for both.
if ((!async_only)); then
  for ((k = 1; k <= max; k++)); do
    timeout -k 5 60 "$netcluster" exec "$net" "h$k" "$build/tools/shell/velto-shell" \
      --config "$conf" "$(share_of "$k")" \
      -c "rm /$(name_of "$k")/read.dat; rm /$(name_of "$k")/write.dat" >/dev/null
  done
fi
# The longest delay first, while the in-memory stores are empty, and a
# pause after each: every 4 KiB write at a place of its own takes a page
# of the store, and the files removed after each run are purged a while
# later (the cluster has no manager that would report how full it is).
for i in 2 1 0; do
  d=${async_delays[i]} k=${async_hosts[i]}
  # As many requests as keep an inline run at this delay to a few seconds.
  requests=$((quick ? 256 : 2048 >> i))
  ((i == 2)) || sleep "$((quick ? 5 : 60))"
  "$netcluster" rtt "$net" "h$k" 20 >"$aio/idle-rtt.$d"
  args=(--config "$conf" --share rank1 --file-mib "$((quick ? 64 : 256))" --io-kib 4 --random
    --requests "$requests" --threads 8 --threads 64 --rounds "$((quick ? 1 : 3))"
    --json "$aio/$d.json")
  for depth in $( ((quick)) && echo 1 16 || echo 1 4 16 64); do
    args+=(--depth "$depth")
  done
  timeout -k 5 1200 "$netcluster" exec "$net" "h$k" "$build/bench/async_io_bench" "${args[@]}" \
    >"$aio/$d.txt" &
  bench=$!
  # The round trip while the requests run, until they are done.
  : >"$aio/rtt.$d"
  while kill -0 "$bench" 2>/dev/null; do
    "$netcluster" rtt "$net" "h$k" 10 >>"$aio/rtt.$d" 2>/dev/null || true
  done
  wait "$bench" || { echo "network.sh: async_io_bench at $d ms failed" >&2; rm -f "$aio/$d.json"; }
  tail -n 3 "$aio/$d.txt"
done

cpu=$(lscpu | awk -F: '/^Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
kept=()
((!async_only)) || kept=(--kept-scaling)
/usr/bin/python3 "$root/bench/network_report.py" --results "$results" --aio "$aio" \
  --aio-delays "${async_delays[@]}" "${kept[@]}" --out "$out" --seconds "$seconds" \
  --idle-rtt "${idle_rtt[0]}" "${idle_rtt[1]}" \
  --machine "$(nproc) cores ($cpu), $(free -g | awk '/^Mem:/ { print $2 }') GiB, load $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(ceph --version | cut -d'(' -f1 | sed 's/ *$//')"
((async_only)) || cp "$results" "$kept_results"
# The asynchronous runs' figures, from which network_report.py can write the
# report again.
rm -rf -- "$(dirname "$out")/network-aio"
cp -r "$aio" "$(dirname "$out")/network-aio"
echo "network.sh: wrote $out"
