#!/usr/bin/env bash
#
# netcluster.sh - a throwaway CephFS cluster and its client hosts, each in a
# network namespace of its own, with a delayed link per host.
#
#   netcluster.sh start DIR [--hosts N] [--delay MS] [--jitter MS] [--mons N]
#                           [--pool-size N] [--modules DIR] [--lifetime SECONDS]
#                           [--timeout SECONDS]
#   netcluster.sh add-host DIR [--delay MS] [--jitter MS]
#   netcluster.sh exec DIR HOST COMMAND...
#   netcluster.sh rtt DIR HOST [COUNT]
#   netcluster.sh ceph DIR ARGS...
#   netcluster.sh stop DIR
#
# start creates DIR (absent or empty) and, under a prefix of its own
# ("vn" and four random hex digits, in DIR/prefix), the namespaces
#   PREFIX-sw   the network: bridge br0, and per host the link's delay
#   PREFIX-c    the cluster, 10.77.0.2 on br0: tools/minicluster.sh with
#               --mons monitors (default 1), 3 OSDs and 3 MDS daemons;
#               max_mds 2 makes two of them active ranks, the third stays
#               standby
#   PREFIX-hK   host K (1, 2, ...), 10.77.1.K on br0 through its link
# The directories /rank0 and /rank1 are pinned (ceph.dir.pin) to ranks 0
# and 1, and start returns once each is served by its rank.  With
# --modules DIR it writes DIR/shares.conf: shares "rank0" and "rank1" on
# those directories through the module in that modules directory.
#
# A host's link: its veth ends on a bridge of its own in PREFIX-sw, with
# tap A; tap B is on br0; vde_switch (a hub on A) and wirefilter (between
# the hub and B, delaying each direction by MS, +- JITTER) join the two.
# --delay and --jitter (milliseconds, default 0) apply to the hosts that
# start makes (--hosts, default 1) and are the defaults of add-host, which
# adds one more and prints its name (hK).  Every namespace has static ARP
# entries for the addresses it talks to.  Measured here: without jitter the
# round trip is twice the delay plus 0.4-0.8 ms (idle); wirefilter's
# variation is not centred on the delay, and a jitter of J ms brings the
# round trip down by about 1.4 J ms (1 ms +- 0.5: 1.9 ms; 5 +- 2: 9.5 ms
# against 10.9 ms without).
#
# exec runs COMMAND in host HOST's network namespace (only the network:
# mounts and files stay the caller's, so a ceph-fuse mount made there is
# seen everywhere).  rtt pings the cluster from HOST COUNT times (default
# 20, every 50 ms) and prints the average round trip in milliseconds.
# ceph runs the admin CLI against the cluster.
#
# stop kills every process in the namespaces (daemons, links, whatever a
# caller left in a host), unmounts FUSE mounts under DIR, stops the cluster,
# deletes the namespaces and removes DIR.  start stops everything it made
# when it fails, and leaves a watchdog that runs stop after --lifetime
# seconds (default 3600) if nobody did; --timeout bounds start itself
# (default 180 s).  Needs root, iproute2, vde2, iputils-ping and what
# tools/minicluster.sh needs.  Exit status: 0 done, 1 failed, 2 bad command
# line.

set -euo pipefail

readonly PROG=${0##*/}
HERE=$(cd "$(dirname "$0")" && pwd)
readonly HERE SELF=$HERE/$PROG MINICLUSTER=$HERE/minicluster.sh
readonly NET=10.77 CLUSTER_IP=10.77.0.2 CLUSTER_MAC=02:77:00:00:00:02
readonly MARKER='# netcluster.sh state'

usage() {
  echo "usage:" >&2
  sed -n '6,13s/^#//p' "$0" >&2
  exit 2
}

die() {
  printf '%s: %s\n' "$PROG" "$*" >&2
  exit 1
}

parse_ms() {
  [[ ${2-} =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "$1 needs milliseconds, got '${2-}'"
}

parse_count() {
  [[ ${2-} =~ ^[1-9][0-9]*$ ]] || die "$1 needs a positive number, got '${2-}'"
}

set_dir() {
  [[ -n ${1-} ]] || usage
  DIR=$(realpath -m -- "$1")
  STATE=$DIR/state
  CLUSTER=$DIR/cluster
}

# Reads PREFIX and the link defaults from DIR/state.
load_state() {
  [[ -f $STATE && $(head -n 1 -- "$STATE") == "$MARKER" ]] || die "$DIR: no network cluster there"
  PREFIX=$(awk '$1 == "prefix" { print $2 }' "$STATE")
  DELAY=$(awk '$1 == "delay" { print $2 }' "$STATE")
  JITTER=$(awk '$1 == "jitter" { print $2 }' "$STATE")
  [[ $PREFIX =~ ^vn[0-9a-f]{4}$ ]] || die "$STATE: bad prefix"
}

in_ns() {
  local ns=$1
  shift
  nsenter --net="/run/netns/$ns" -- "$@"
}

cli() {
  in_ns "$PREFIX-c" timeout -k 2 30 ceph --connect-timeout 20 -c "$CLUSTER/ceph.conf" "$@" </dev/null
}

host_names() {
  awk '$1 == "host" { print $2 }' "$STATE"
}

host_mac() {
  printf '02:77:00:00:01:%02x' "$1"
}

# Host K: namespace, address, veth to its link bridge, the link's taps, hub
# and wirefilter, and ARP entries both ways.
make_host() {
  local k=$1 delay=$2 jitter=$3 ns=$PREFIX-h$1 sw=$PREFIX-sw
  local vde=$DIR/links/h$k ip=$NET.1.$k
  ip netns add "$ns"
  echo "host h$k $delay $jitter" >>"$STATE"
  ip -n "$ns" link set lo up
  ip -n "$sw" link add "v$k" type veth peer name eth0 netns "$ns"
  ip -n "$ns" link set eth0 address "$(host_mac "$k")"
  ip -n "$ns" addr add "$ip/16" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$sw" link add "b$k" type bridge
  ip -n "$sw" tuntap add "a$k" mode tap
  ip -n "$sw" tuntap add "z$k" mode tap
  ip -n "$sw" link set "v$k" master "b$k"
  ip -n "$sw" link set "a$k" master "b$k"
  ip -n "$sw" link set "z$k" master br0
  local dev
  for dev in "b$k" "v$k" "a$k" "z$k"; do
    ip -n "$sw" link set "$dev" up
  done
  mkdir -p -- "$vde"
  in_ns "$sw" vde_switch --daemon --hub --tap "a$k" --sock "$vde/sock" \
    --pidfile "$vde/switch.pid" </dev/null >"$vde/switch.log" 2>&1 ||
    die "vde_switch for h$k failed (see $vde/switch.log)"
  local filter=(wirefilter -v "$vde/sock:tap://z$k")
  if [[ $delay != 0 || $jitter != 0 ]]; then
    filter+=(-d "$delay+$jitter")
  fi
  in_ns "$sw" setsid -f sh -c "sleep infinity | ${filter[*]}" </dev/null >"$vde/filter.log" 2>&1
  ip -n "$ns" neigh replace "$CLUSTER_IP" lladdr "$CLUSTER_MAC" dev eth0 nud permanent
  ip -n "$PREFIX-c" neigh replace "$ip" lladdr "$(host_mac "$k")" dev eth0 nud permanent
  # The link carries traffic once wirefilter has joined the hub.
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    in_ns "$ns" ping -q -c 1 -W 1 "$CLUSTER_IP" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "h$k cannot reach the cluster (see $vde/*.log)"
}

cmd_add_host() {
  set_dir "${1-}"
  shift
  load_state
  local delay=$DELAY jitter=$JITTER
  while (($#)); do
    case $1 in
      --delay) parse_ms "$1" "${2-}"; delay=$2; shift 2 ;;
      --jitter) parse_ms "$1" "${2-}"; jitter=$2; shift 2 ;;
      *) usage ;;
    esac
  done
  local k
  k=$(($(host_names | wc -l) + 1))
  ((k <= 250)) || die "at most 250 hosts"
  make_host "$k" "$delay" "$jitter"
  echo "h$k"
}

# The rank serving PATH according to the MDS of rank RANK, which lists the
# subtrees it is authoritative for.
served_by() {
  local path=$1 rank=$2
  cli tell "mds.cephfs:$rank" get subtrees 2>/dev/null |
    jq -e --arg p "$path" --argjson r "$rank" \
      'any(.[]; .dir.path == $p and .auth_first == $r and .is_auth)' >/dev/null
}

two_ranks_and_standby() {
  cli fs dump -f json 2>/dev/null | jq -e '
    ([.filesystems[0].mdsmap.info[] | select(.state == "up:active")] | length) == 2
    and (.standbys | length) == 1' >/dev/null
}

wait_until() {
  local what=$1
  shift
  until "$@"; do
    ((EPOCHSECONDS < DEADLINE)) || die "timed out waiting for $what"
    sleep 0.5
  done
}

# The rank directories' setup, step STEP: "make" creates them, each with a
# placeholder file (an empty directory leaves the MDS cache, and a pin only
# moves a directory that is in it), "pin" sets their pins, "tidy" removes
# the placeholders once the ranks serve them.
rank_dirs() {
  in_ns "$PREFIX-c" timeout -k 2 60 /usr/bin/python3 - "$CLUSTER/client.conf" "$1" <<'EOF'
import os, sys
import cephfs
fs = cephfs.LibCephFS(conffile=sys.argv[1], auth_id="velto")
fs.mount()
for rank in (0, 1):
    path = "/rank%d" % rank
    if sys.argv[2] == "make":
        fs.mkdir(path, 0o777)
        fs.close(fs.open(path + "/.placeholder", os.O_CREAT | os.O_WRONLY, 0o600))
    elif sys.argv[2] == "pin":
        fs.setxattr(path, "ceph.dir.pin", str(rank).encode(), 0)
    else:
        fs.unlink(path + "/.placeholder")
fs.unmount()
fs.shutdown()
EOF
}

write_shares() {
  local modules=$1
  cat >"$DIR/shares.conf" <<EOF
[global]
modules dir = $modules

[rank0]
path = /rank0
vfs objects = ceph
ceph:config_file = $CLUSTER/client.conf
ceph:user_id = velto

[rank1]
path = /rank1
vfs objects = ceph
ceph:config_file = $CLUSTER/client.conf
ceph:user_id = velto
EOF
}

start_failed() {
  local rc=$?
  ((rc == 0)) && return
  trap - EXIT
  echo "$PROG: start failed; stopping what it made" >&2
  if [[ -f $STATE ]]; then
    stop_all || true
  fi
  exit "$rc"
}

cmd_start() {
  set_dir "${1-}"
  shift
  local hosts=1 mons=1 pool=1 modules='' lifetime=3600 timeout=180
  DELAY=0 JITTER=0
  while (($#)); do
    case $1 in
      --hosts) parse_count "$1" "${2-}"; hosts=$2; shift 2 ;;
      --mons) parse_count "$1" "${2-}"; mons=$2; shift 2 ;;
      --pool-size) parse_count "$1" "${2-}"; pool=$2; shift 2 ;;
      --lifetime) parse_count "$1" "${2-}"; lifetime=$2; shift 2 ;;
      --timeout) parse_count "$1" "${2-}"; timeout=$2; shift 2 ;;
      --delay) parse_ms "$1" "${2-}"; DELAY=$2; shift 2 ;;
      --jitter) parse_ms "$1" "${2-}"; JITTER=$2; shift 2 ;;
      --modules) [[ -n ${2-} ]] || usage; modules=$(realpath -- "$2"); shift 2 ;;
      *) usage ;;
    esac
  done
  ((EUID == 0)) || die "needs root (network namespaces)"
  if [[ -e $DIR ]]; then
    [[ -d $DIR && -z $(ls -A -- "$DIR") ]] || die "$DIR exists and is not an empty directory"
  fi
  DEADLINE=$((EPOCHSECONDS + timeout))
  local tries
  for ((tries = 0; tries < 20; tries++)); do
    PREFIX=vn$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')
    ip netns list | grep -q "^$PREFIX-" || break
  done
  mkdir -p -- "$DIR/links"
  printf '%s\nprefix %s\ndelay %s\njitter %s\n' "$MARKER" "$PREFIX" "$DELAY" "$JITTER" >"$STATE"
  trap start_failed EXIT
  trap 'exit 130' INT TERM HUP

  # The watchdog: its own session, so that stop can end it as a group.
  # shellcheck disable=SC2016 # the inner shell expands its arguments
  setsid bash -c 'sleep "$1"; exec "$2" stop "$3"' watchdog "$lifetime" "$SELF" "$DIR" \
    </dev/null >"$DIR/watchdog.log" 2>&1 &
  echo "watchdog $!" >>"$STATE"
  disown "$!"

  local sw=$PREFIX-sw c=$PREFIX-c
  ip netns add "$sw"
  echo "ns $sw" >>"$STATE"
  ip netns add "$c"
  echo "ns $c" >>"$STATE"
  ip -n "$sw" link set lo up
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
  ip -n "$c" link set lo up
  ip -n "$sw" link add vc type veth peer name eth0 netns "$c"
  ip -n "$c" link set eth0 address "$CLUSTER_MAC"
  ip -n "$c" addr add "$CLUSTER_IP/16" dev eth0
  ip -n "$c" link set eth0 up
  ip -n "$sw" link set vc master br0
  ip -n "$sw" link set vc up

  in_ns "$c" "$MINICLUSTER" start "$CLUSTER" --addr "$CLUSTER_IP" --mons "$mons" --osds 3 --mds 3 \
    --pool-size "$pool" --timeout "$((DEADLINE - EPOCHSECONDS))"
  cli fs set cephfs max_mds 2 >/dev/null || die "setting max_mds failed"
  wait_until "two active MDS ranks and a standby" two_ranks_and_standby
  # A new directory is not moved before its creation is on disk.
  rank_dirs make || die "making the rank directories failed"
  cli tell mds.cephfs:0 flush journal >/dev/null 2>&1 || die "flushing the MDS journal failed"
  rank_dirs pin || die "pinning the rank directories failed"
  wait_until "/rank0 on rank 0" served_by /rank0 0
  wait_until "/rank1 on rank 1" served_by /rank1 1
  rank_dirs tidy || die "removing the placeholders failed"
  [[ -z $modules ]] || write_shares "$modules"

  local k
  for ((k = 1; k <= hosts; k++)); do
    make_host "$k" "$DELAY" "$JITTER"
  done
  trap - EXIT INT TERM HUP
}

cmd_exec() {
  set_dir "${1-}"
  [[ -n ${2-} && -n ${3-} ]] || usage
  load_state
  local host=$2
  shift 2
  host_names | grep -qx -- "$host" || die "no host '$host'"
  in_ns "$PREFIX-$host" "$@"
}

cmd_rtt() {
  set_dir "${1-}"
  [[ -n ${2-} ]] || usage
  local count=${3-20}
  parse_count count "$count"
  load_state
  host_names | grep -qx -- "$2" || die "no host '$2'"
  in_ns "$PREFIX-$2" ping -q -n -c "$count" -i 0.05 -W 2 "$CLUSTER_IP" |
    awk -F/ '/^rtt/ { print $5; found = 1 } END { exit !found }' ||
    die "no answer from the cluster"
}

cmd_ceph() {
  set_dir "${1-}"
  shift
  load_state
  cli "$@"
}

# Kills every process in namespace NS and waits until they are gone.
kill_ns_processes() {
  local ns=$1 tries pids
  [[ -e /run/netns/$ns ]] || return 0
  for ((tries = 0; tries < 100; tries++)); do
    pids=$(ip netns pids "$ns" 2>/dev/null | grep -vx "$$" || true)
    [[ -z $pids ]] && return 0
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.05
  done
  echo "$PROG: processes in $ns survived SIGKILL" >&2
}

stop_all() {
  local name ns pid
  pid=$(awk '$1 == "watchdog" { print $2 }' "$STATE")
  # The watchdog's session; not when the watchdog itself is stopping.
  if [[ -n $pid && $pid != "$$" ]]; then
    kill -TERM -- "-$pid" 2>/dev/null || true
  fi
  while read -r name; do
    kill_ns_processes "$PREFIX-$name"
  done < <(host_names)
  findmnt -rn -o TARGET | awk -v d="$DIR/" 'index($0, d) == 1' | while read -r name; do
    umount -l -- "$name" 2>/dev/null || true
  done
  [[ ! -f $CLUSTER/pids ]] || "$MINICLUSTER" stop "$CLUSTER" --clean || true
  kill_ns_processes "$PREFIX-sw"
  kill_ns_processes "$PREFIX-c"
  for ns in $(awk '$1 == "ns" { print $2 }' "$STATE") $(host_names | sed "s/^/$PREFIX-/"); do
    ip netns delete "$ns" 2>/dev/null || true
  done
  rm -rf -- "$DIR"
}

cmd_stop() {
  (($# == 1)) || usage
  set_dir "$1"
  [[ -e $DIR ]] || return 0
  load_state
  stop_all
}

main() {
  (($#)) || usage
  local cmd=$1
  shift
  case $cmd in
    start) cmd_start "$@" ;;
    add-host) cmd_add_host "$@" ;;
    exec) cmd_exec "$@" ;;
    rtt) cmd_rtt "$@" ;;
    ceph) cmd_ceph "$@" ;;
    stop) cmd_stop "$@" ;;
    -h | --help | help) usage ;;
    *) usage ;;
  esac
}

main "$@"
