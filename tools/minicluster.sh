#!/usr/bin/env bash
#
# minicluster.sh - a throwaway CephFS cluster on 127.0.0.1 for tests and tools.
#
#   minicluster.sh start DIR [--mons N] [--osds N] [--mds N] [--pool-size N] [--mgr]
#                            [--bluestore] [--client NAME] [--timeout SECONDS]
#                            [--addr IPV4]
#   minicluster.sh stop DIR [--clean]
#   minicluster.sh kill DIR DAEMON
#   minicluster.sh restart DIR DAEMON [--timeout SECONDS]
#   minicluster.sh status DIR
#   minicluster.sh active-mds DIR
#   minicluster.sh share-config DIR MODULES_DIR [SHARE]
#
# start creates DIR (which must be absent or empty), runs N monitors (mon.a,
# mon.b, ..., default 1, at most 5; start waits until all are in quorum),
# N OSDs (osd.0 .. osd.N-1, default 1), N MDS daemons (mds.a, mds.b, ...,
# default 1; all but one stay standby) and, with --mgr, a manager (mgr.a).
# It creates the file system "cephfs" with pools of --pool-size replicas
# (default 1, min_size 1), authorizes client.NAME (default "velto") for it
# and returns once the MDS is active, every OSD and standby MDS is up and a
# client has mounted the file system and written to its data pool.  With
# --mgr it also waits until statfs reports the real capacity (without a
# manager it reports zero blocks).  --bluestore keeps OSD data in sparse
# files under DIR, so an OSD keeps its data across kill/restart; the default
# in-memory store comes back empty.  --timeout bounds the whole start
# (default 120 s; restart: 60 s).  On any failure start kills what it
# started and keeps DIR/log for inspection.
#
# stop SIGKILLs every recorded daemon and waits until they are gone; with
# --clean it then removes DIR.  kill SIGKILLs one daemon (mon.a, osd.1,
# mds.b, mgr.a); restart starts it again with the same identity and data
# (killing it first if it still runs) and waits until the cluster sees it.
# status prints the recorded daemons and `ceph -s`.  active-mds prints the
# name of the MDS holding rank 0, e.g. "mds.a".  share-config prints a
# share configuration for the file server's tools: [global] "modules dir"
# MODULES_DIR and the share SHARE (default "data") on the file system's root
# through the ceph module, as the cluster's client.  Exit status: 0 done,
# 1 failed (with a message on stderr), 2 bad command line.
#
# Typical test use:
#   dir=$(mktemp -d)/cluster
#   trap 'tools/minicluster.sh stop "$dir" --clean' EXIT
#   tools/minicluster.sh start "$dir"
#   ... ceph_create(&m, "velto"); ceph_conf_read_file(m, "$dir/client.conf");
#   ceph_mount(m, "/") ...
#
# Files in DIR:
#   ceph.conf        cluster configuration (admin use: ceph -c DIR/ceph.conf)
#   keyring          keys of all daemons and client.admin
#   client.conf      configuration for libcephfs: ceph_create(&m, NAME) then
#                    ceph_conf_read_file(m, "DIR/client.conf")
#   client.keyring   key of client.NAME
#   pids             "NAME PID" per daemon started, e.g. "mon.a 1234"
#   log/             daemon and client logs (NAME.log, NAME.out)
#   run/             daemon admin sockets (only if the path fits the 107
#                    characters of a socket address; daemons log otherwise)
#   monmap           the initial monitor map
#   mon.X/ osd.N/ mgr.a/  daemon data
#   log/setup.out    output of the ceph commands that set the cluster up
#
# Everything listens on 127.0.0.1 only (or on the address given with --addr,
# for a cluster started inside a network namespace): each monitor on two free ports picked
# at random (v2 and v1; start retries with other ports if another process
# takes them first), the other daemons on the first free ports from 6800.
# Every ceph call is bounded by a timeout, and clients give up mounting
# after 30 s.  An MDS that stops sending beacons is replaced after 6 s
# (the monitor waits 60 s unless "mds beacon mon down grace" is small, and
# never replaces it while the beacon grace minus the beacon interval is not
# above the monitor's tick).  The MDS ticks every second instead of every
# 5 s: a client that looks up a name another client has just created or
# renamed waits for the next tick of the MDS, 5 s by default.
#
# The in-memory store of each OSD holds 1 GiB, or MINICLUSTER_MEMSTORE_BYTES
# bytes when that is set (a benchmark that keeps more data at once).
#
# Needs the Debian packages ceph-mon ceph-osd ceph-mds ceph-mgr ceph-common
# (which brings python3-cephfs) plus jq, iproute2 and util-linux.

set -euo pipefail

readonly PROG=${0##*/}
readonly PY=/usr/bin/python3
CLI_TIMEOUT=15
readonly MON_PORT_MIN=10000 MON_PORT_MAX=29999
readonly DAEMON_PORT_MIN=6800 DAEMON_PORT_MAX=9999
readonly MEMSTORE_BYTES=${MINICLUSTER_MEMSTORE_BYTES:-$((1 << 30))} BLUESTORE_BYTES=$((4 << 30))
readonly CONF_MARKER='# minicluster.sh cluster'

synopsis() {
  echo "usage:"
  sed -n '5,13s/^#//p' "$0"
}

usage() {
  synopsis >&2
  exit 2
}

die() {
  printf '%s: %s\n' "$PROG" "$*" >&2
  exit 1
}

# Sets DIR, CONF and PIDS from the DIR argument.  The path ends up in
# ceph.conf values, so characters the config parser treats specially
# (spaces, '#', ';', '$') are refused.
set_dir() {
  [[ -n ${1-} ]] || usage
  DIR=$(realpath -m -- "$1")
  [[ $DIR =~ ^[A-Za-z0-9._/@+,:-]+$ ]] ||
    die "unsupported characters in directory name: $DIR"
  CONF=$DIR/ceph.conf
  PIDS=$DIR/pids
  CLI=(timeout -k 2 "$CLI_TIMEOUT" ceph --connect-timeout "$CLI_TIMEOUT" -c "$CONF")
}

need_cluster() {
  [[ -f $CONF && -f $PIDS ]] || die "$DIR: no cluster there (no ceph.conf or pids)"
}

# Admin CLI against this cluster; never reads stdin, never hangs.
cli() {
  "${CLI[@]}" "$@" </dev/null
}

# ARGV: the exact command line of daemon NAME (e.g. osd.1).  pid_is_ours
# compares it with /proc, so a recycled PID is never taken for a daemon.
daemon_argv() {
  ARGV=("ceph-${1%%.*}" -f -i "${1#*.}" -c "$CONF")
}

valid_daemon() {
  [[ $1 =~ ^(mon|mds|mgr)\.[a-z]$|^osd\.[0-9]+$ ]]
}

pid_of() {
  awk -v n="$1" '$1 == n { p = $2 } END { if (p != "") print p }' "$PIDS"
}

pid_is_ours() {
  local name=$1 pid=$2 got
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  got=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  daemon_argv "$name"
  [[ $got == "$(printf '%s\n' "${ARGV[@]}")" ]]
}

running() {
  local pid
  pid=$(pid_of "$1")
  [[ -n $pid ]] && pid_is_ours "$1" "$pid"
}

set_pid() {
  local tmp=$PIDS.tmp.$$
  awk -v n="$1" -v p="$2" '
    $1 == n { $2 = p; found = 1 } { print }
    END { if (!found) print n, p }' "$PIDS" >"$tmp"
  mv -f -- "$tmp" "$PIDS"
}

# Starts daemon NAME in its own session, detached from the caller's
# terminal and output, and records its PID.  Disowned, so the shell neither
# waits for it nor reports its death.
spawn() {
  daemon_argv "$1"
  setsid "${ARGV[@]}" </dev/null >>"$DIR/log/$1.out" 2>&1 &
  set_pid "$1" "$!"
  disown "$!"
}

# SIGKILLs the given daemons that are still ours and waits until they are
# gone (a zombie counts as gone: its command line is empty).
kill_daemons() {
  local name pid tries
  local -a victims=()
  for name in "$@"; do
    pid=$(pid_of "$name")
    if [[ -n $pid ]] && pid_is_ours "$name" "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      victims+=("$name:$pid")
    fi
  done
  for name in "${victims[@]}"; do
    for ((tries = 0; tries < 200; tries++)); do
      pid_is_ours "${name%%:*}" "${name#*:}" || continue 2
      sleep 0.05
    done
    die "${name%%:*} (pid ${name#*:}) survived SIGKILL"
  done
}

recorded_daemons() {
  awk '{ print $1 }' "$PIDS"
}

log_hint() {
  local name=$1 f
  for f in "$DIR/log/$name.log" "$DIR/log/$name.out"; do
    [[ -s $f ]] || continue
    printf '%s: last lines of %s:\n' "$PROG" "$f" >&2
    tail -n 5 -- "$f" | sed 's/^/  /' >&2
  done
}

check_deadline() {
  ((EPOCHSECONDS < DEADLINE)) || die "timed out after ${TIMEOUT}s while $1"
}

# Polls CHECK... every 0.2 s until it succeeds.  Fails early if one of the
# daemons in WATCH has exited, and at the deadline.
wait_for() {
  local what=$1 name
  shift
  until "$@"; do
    for name in "${WATCH[@]}"; do
      running "$name" || { log_hint "$name"; die "$name exited while waiting for $what"; }
    done
    check_deadline "waiting for $what"
    sleep 0.2
  done
}

# Prints two free ports, even P and P+1, for the monitor's v2 and v1
# addresses.  Binding with SO_REUSEADDR mirrors what the monitor does.
pick_mon_ports() {
  "$PY" - "$MON_PORT_MIN" "$MON_PORT_MAX" "$ADDR" <<'EOF'
import random, socket, sys
lo, hi, addr = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for _ in range(100):
    port = random.randrange(lo, hi, 2)
    socks = []
    try:
        for p in (port, port + 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(s)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((addr, p))
        print(port, port + 1)
        sys.exit(0)
    except OSError:
        pass
    finally:
        for s in socks:
            s.close()
sys.exit("no free port pair found")
EOF
}

write_ceph_conf() {
  local store
  if ((BLUESTORE)); then
    store="osd objectstore = bluestore
bluestore block create = true
bluestore block size = $BLUESTORE_BYTES
bluestore fsck on mkfs = false
bluestore cache autotune = false
bluestore cache size = $((128 << 20))"
  else
    store="osd objectstore = memstore
memstore device bytes = $MEMSTORE_BYTES"
  fi
  cat >"$CONF" <<EOF
$CONF_MARKER in $DIR
[global]
fsid = $FSID
mon host = $MON_HOST
public network = $ADDR/32
cluster network = $ADDR/32
public addr = $ADDR
cluster addr = $ADDR
ms bind ipv4 = true
ms bind ipv6 = false
ms bind port min = $DAEMON_PORT_MIN
ms bind port max = $DAEMON_PORT_MAX
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $DIR/keyring
run dir = $DIR/run
admin socket = $DIR/run/\$name.asok
log file = $DIR/log/\$name.log
log to stderr = false
err to stderr = false
crash dir = $DIR/crash
client mount timeout = 30
mon cluster log file = default=$DIR/log/cluster.\$channel.log cluster=$DIR/log/cluster.log
mon data = $DIR/\$name
mon data avail warn = 1
mon data avail crit = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon warn on insecure global id reclaim allowed = false
mon tick interval = 1
paxos propose interval = 0.1
mon osd min down reporters = 1
mon osd reporter subtree level = osd
osd pool default size = $POOL_SIZE
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
osd data = $DIR/\$name
$store
mds beacon interval = 1
mds beacon grace = 6
mds beacon mon down grace = 1
mds tick interval = 1
mgr data = $DIR/\$name
mgr initial modules =
mgr stats period = 1
mon mgr digest period = 1

[mon]
ms bind retry count = 1

[client]
admin socket =
log file = $DIR/log/\$name.log
EOF
}

write_client_conf() {
  cat >"$DIR/client.conf" <<EOF
$CONF_MARKER in $DIR: client.$CLIENT
[global]
fsid = $FSID
mon host = $MON_HOST
keyring = $DIR/client.keyring
admin socket =
log file = $DIR/log/\$name.log
log to stderr = false
err to stderr = false
client mount timeout = 30
EOF
}

make_keyring() {
  local kr=$DIR/keyring i
  ceph-authtool --create-keyring "$kr" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool "$kr" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
    --cap mds 'allow *' --cap mgr 'allow *' >/dev/null
  for ((i = 0; i < OSDS; i++)); do
    ceph-authtool "$kr" --gen-key -n "osd.$i" --cap mon 'allow profile osd' \
      --cap mgr 'allow profile osd' --cap osd 'allow *' >/dev/null
  done
  for i in "${MDS_NAMES[@]}"; do
    ceph-authtool "$kr" --gen-key -n "$i" --cap mon 'allow profile mds' \
      --cap mgr 'allow profile mds' --cap osd 'allow *' --cap mds 'allow' >/dev/null
  done
  if ((MGR)); then
    ceph-authtool "$kr" --gen-key -n mgr.a --cap mon 'allow profile mgr' \
      --cap osd 'allow *' --cap mds 'allow *' >/dev/null
  fi
}

mon_listening() {
  [[ $(ss -Htlnp "( sport = :$2 or sport = :$3 )" | grep -c "pid=$1,") == 2 ]]
}

# Creates and starts the monitors on freshly picked ports.  If another
# process binds a port between picking and starting, it starts over with
# new ones.
start_mons() {
  local attempt name pid p2 p1 i
  local -a ports hosts addv
  for ((attempt = 1; attempt <= 5; attempt++)); do
    ports=() hosts=() addv=()
    for name in "${MON_NAMES[@]}"; do
      read -r p2 p1 < <(pick_mon_ports) || die "no free ports for the monitors"
      [[ " ${ports[*]} " != *" $p2 "* ]] || continue 2
      ports+=("$p2")
      hosts+=("[v2:$ADDR:$p2,v1:$ADDR:$p1]")
      addv+=(--addv "${name#mon.}" "${hosts[-1]}")
    done
    MON_HOST=$(IFS=,; echo "${hosts[*]}")
    write_ceph_conf
    monmaptool --create --clobber --fsid "$FSID" "${addv[@]}" "$DIR/monmap" \
      >>"$DIR/log/monmap.out" 2>&1 || die "monmaptool failed (see $DIR/log/monmap.out)"
    for name in "${MON_NAMES[@]}"; do
      rm -rf -- "${DIR:?}/$name" "$DIR/log/$name.log"
      ceph-mon --mkfs -i "${name#mon.}" -c "$CONF" --monmap "$DIR/monmap" \
        --keyring "$DIR/keyring" >>"$DIR/log/$name.out" 2>&1 ||
        { log_hint "$name"; die "ceph-mon --mkfs failed for $name"; }
      spawn "$name"
    done
    for i in "${!MON_NAMES[@]}"; do
      name=${MON_NAMES[i]} pid=$(pid_of "${MON_NAMES[i]}") p2=${ports[i]}
      until mon_listening "$pid" "$p2" "$((p2 + 1))"; do
        if ! pid_is_ours "$name" "$pid"; then
          grep -qs 'unable to bind' "$DIR/log/$name.log" || { log_hint "$name"; die "$name exited"; }
          kill_daemons "${MON_NAMES[@]}"
          continue 3
        fi
        check_deadline "starting $name"
        sleep 0.05
      done
    done
    return 0
  done
  die "the monitors could not bind their ports after $((attempt - 1)) tries"
}

mons_in_quorum() {
  cli quorum_status -f json 2>/dev/null |
    jq -e --argjson n "${#MON_NAMES[@]}" '.quorum_names | length == $n' >/dev/null
}

# A ceph command of start; its stderr goes to log/setup.out.
setup_cli() {
  cli "$@" 2>>"$DIR/log/setup.out" || die "ceph $* failed (see $DIR/log/setup.out)"
}

# Runs a command that bounds its own run time in the background of start,
# its output appended to file $1.  start_cleanup stops the ones still
# running: timeout passes SIGTERM on and SIGKILLs two seconds later.
start_bg() {
  local out=$1
  shift
  "$@" </dev/null >>"$out" 2>&1 &
  BG_PIDS+=("$!")
}

osds_up() {
  cli osd stat -f json 2>/dev/null | jq -e --argjson n "$OSDS" '.num_up_osds == $n' >/dev/null
}

mds_ready() {
  cli fs dump -f json 2>/dev/null | jq -e --argjson s "$((${#MDS_NAMES[@]} - 1))" '
    ([.filesystems[0].mdsmap.info[] | select(.state == "up:active")] | length) == 1
    and (.standbys | length) == $s' >/dev/null
}

# Mounts the file system as the test client, writes and syncs a file (so
# the data pool is usable), removes it and, if asked, waits until statfs
# reports capacity.
client_probe() {
  check_deadline "probing the client mount"
  local left=$((DEADLINE - EPOCHSECONDS))
  timeout -k 2 "$left" "$PY" - "$DIR/client.conf" "$CLIENT" "$MGR" "$left" \
    >>"$DIR/log/probe.out" 2>&1 <<'EOF'
import os, sys, time
import cephfs
conf, name, want_blocks, left = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])
deadline = time.time() + left
fs = cephfs.LibCephFS(conffile=conf, auth_id=name)
fs.conf_set("client_mount_timeout", str(left))
fs.mount()
path = "/.minicluster-probe-%d" % os.getpid()
fd = fs.open(path, os.O_CREAT | os.O_WRONLY, 0o600)
fs.write(fd, b"probe", 0)
fs.fsync(fd, 0)
fs.close(fd)
fs.unlink(path)
while want_blocks and fs.statfs("/")["f_blocks"] == 0:
    if time.time() > deadline:
        sys.exit("statfs still reports no capacity")
    time.sleep(0.2)
fs.unmount()
fs.shutdown()
EOF
}

exited() {
  [[ ! -e /proc/$1/stat || $(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) == Z* ]]
}

# EXIT trap of start: on failure kill everything started so far.  Every PID
# in DIR/pids is a child of this shell, unreaped, so it cannot have been
# recycled; it is killed even if it has not yet exec'd the daemon.
start_cleanup() {
  local rc=$? pid tries
  local -a pids
  ((rc == 0)) && return
  trap - EXIT
  ((${#BG_PIDS[@]} == 0)) || kill -TERM "${BG_PIDS[@]}" 2>/dev/null || true
  mapfile -t pids < <(awk '{ print $2 }' "$PIDS")
  ((${#pids[@]} == 0)) || kill -KILL "${pids[@]}" 2>/dev/null || true
  for pid in "${pids[@]}"; do
    for ((tries = 0; tries < 200; tries++)); do
      exited "$pid" && break
      sleep 0.05
    done
  done
  wait || true
  printf '%s: start failed; daemons killed, logs kept in %s/log\n' "$PROG" "$DIR" >&2
  exit "$rc"
}

parse_count() {
  [[ ${2-} =~ ^[1-9][0-9]*$ ]] || die "$1 needs a positive number, got '${2-}'"
}

cmd_start() {
  local i n
  set_dir "${1-}"
  shift
  MONS=1 OSDS=1 MDS=1 POOL_SIZE=1 MGR=0 BLUESTORE=0 CLIENT=velto TIMEOUT=120 ADDR=127.0.0.1
  while (($#)); do
    case $1 in
      --mons | --osds | --mds | --pool-size | --timeout)
        parse_count "$1" "${2-}"
        case $1 in
          --mons) MONS=$2 ;;
          --osds) OSDS=$2 ;;
          --mds) MDS=$2 ;;
          --pool-size) POOL_SIZE=$2 ;;
          --timeout) TIMEOUT=$2 ;;
        esac
        shift 2 ;;
      --client)
        [[ ${2-} =~ ^[A-Za-z0-9_-]+$ && $2 != admin ]] ||
          die "--client needs a name of letters, digits, '_' or '-' (not admin)"
        CLIENT=$2
        shift 2 ;;
      --addr)
        [[ ${2-} =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || die "--addr needs an IPv4 address, got '${2-}'"
        ADDR=$2
        shift 2 ;;
      --mgr) MGR=1; shift ;;
      --bluestore) BLUESTORE=1; shift ;;
      *) usage ;;
    esac
  done
  ((MDS <= 26)) || die "--mds is at most 26"
  ((MONS <= 5)) || die "--mons is at most 5"
  ((POOL_SIZE <= OSDS)) || die "--pool-size $POOL_SIZE needs at least as many OSDs (--osds $OSDS)"
  local letters=abcdefghijklmnopqrstuvwxyz
  MON_NAMES=() MDS_NAMES=()
  for ((i = 0; i < MONS; i++)); do
    MON_NAMES+=("mon.${letters:i:1}")
  done
  for ((i = 0; i < MDS; i++)); do
    MDS_NAMES+=("mds.${letters:i:1}")
  done

  if [[ -e $DIR ]]; then
    [[ -d $DIR && -z $(ls -A -- "$DIR") ]] || die "$DIR exists and is not an empty directory"
  fi
  mkdir -p -- "$DIR/log" "$DIR/run" "$DIR/crash"
  : >"$PIDS"
  BG_PIDS=()
  DEADLINE=$((EPOCHSECONDS + TIMEOUT))
  trap start_cleanup EXIT
  trap 'exit 130' INT TERM HUP

  FSID=$(</proc/sys/kernel/random/uuid)
  make_keyring
  start_mons
  for n in "${MDS_NAMES[@]}"; do
    spawn "$n"
  done
  if ((MGR)); then
    mkdir -p -- "$DIR/mgr.a"
    spawn mgr.a
  fi

  # OSD stores are made locally while the monitor registers their ids.
  local uuid
  check_deadline "creating the OSDs"
  for ((i = 0; i < OSDS; i++)); do
    uuid=$(</proc/sys/kernel/random/uuid)
    mkdir -p -- "$DIR/osd.$i"
    start_bg "$DIR/log/osd.$i.out" timeout -k 2 "$((DEADLINE - EPOCHSECONDS))" \
      ceph-osd -f --no-mon-config -i "$i" -c "$CONF" --mkfs --osd-uuid "$uuid"
    start_bg "$DIR/log/osd.$i.out" "${CLI[@]}" osd new "$uuid" "$i"
  done
  setup_cli osd pool create cephfs_metadata >/dev/null
  setup_cli osd pool create cephfs_data >/dev/null
  setup_cli fs new cephfs cephfs_metadata cephfs_data >/dev/null
  # The client's key is for its owner alone, as the ceph tools keep keys.
  : >"$DIR/client.keyring"
  chmod 600 "$DIR/client.keyring"
  setup_cli fs authorize cephfs "client.$CLIENT" / rwps >"$DIR/client.keyring"
  write_client_conf
  for i in "${BG_PIDS[@]}"; do
    wait "$i" || die "creating the OSDs failed (see $DIR/log/osd.*.out)"
  done
  for ((i = 0; i < OSDS; i++)); do
    spawn "osd.$i"
  done

  mapfile -t WATCH < <(recorded_daemons)
  wait_for "$MONS monitor(s) in quorum" mons_in_quorum
  wait_for "$OSDS OSD(s) up" osds_up
  wait_for "an active MDS and $((MDS - 1)) standby(s)" mds_ready
  client_probe || { log_hint probe; die "client.$CLIENT could not use the file system"; }
  trap - EXIT INT TERM HUP
}

cmd_stop() {
  local clean=0
  set_dir "${1-}"
  shift
  while (($#)); do
    case $1 in
      --clean) clean=1; shift ;;
      *) usage ;;
    esac
  done
  need_cluster
  # shellcheck disable=SC2046
  kill_daemons $(recorded_daemons)
  if ((clean)); then
    [[ $(head -n 1 -- "$CONF") == "$CONF_MARKER in $DIR" ]] ||
      die "$CONF was not written by $PROG for $DIR; not removing $DIR"
    rm -rf -- "$DIR"
  fi
}

daemon_arg() {
  set_dir "${1-}"
  [[ -n ${2-} ]] || usage
  valid_daemon "$2" || die "bad daemon name '$2' (expected mon.a, osd.N, mds.X or mgr.a)"
  need_cluster
  [[ -n $(pid_of "$2") ]] || die "$2 is not part of the cluster in $DIR"
  NAME=$2
}

cmd_kill() {
  (($# == 2)) || usage
  daemon_arg "$@"
  running "$NAME" || die "$NAME is not running"
  kill_daemons "$NAME"
}

osd_up_from() {
  cli osd dump -f json 2>/dev/null |
    jq -er --argjson id "${NAME#osd.}" '.osds[] | select(.osd == $id) | "\(.up) \(.up_from)"'
}

osd_back() {
  local up from
  read -r up from < <(osd_up_from) || return 1
  ((up == 1 && from > OLD))
}

mds_gid() {
  cli fs dump -f json 2>/dev/null | jq -er --arg n "${NAME#mds.}" '
    [(.standbys[], .filesystems[].mdsmap.info[]) | select(.name == $n) | .gid] | max // 0'
}

mds_back() {
  local gid
  gid=$(mds_gid) && ((gid != 0 && gid != OLD))
}

mon_back() {
  cli quorum_status -f json 2>/dev/null |
    jq -e --arg n "${NAME#mon.}" '.quorum_names | index($n)' >/dev/null
}

mgr_gid() {
  cli mgr dump -f json 2>/dev/null | jq -er '.active_gid'
}

mgr_back() {
  local gid
  gid=$(cli mgr dump -f json 2>/dev/null | jq -er 'select(.available) | .active_gid') &&
    ((gid != 0 && gid != OLD))
}

cmd_restart() {
  (($# == 2 || $# == 4)) || usage
  TIMEOUT=60
  if (($# == 4)); then
    [[ $3 == --timeout ]] || usage
    parse_count "$3" "$4"
    TIMEOUT=$4
  fi
  daemon_arg "$1" "$2"
  DEADLINE=$((EPOCHSECONDS + TIMEOUT))
  # The generation the cluster knows now, to tell the new instance from
  # the old one; a monitor is simply back once it is in quorum.
  OLD=0
  case $NAME in
    osd.*) OLD=$(osd_up_from | awk '{ print $2 }') || OLD=0 ;;
    mds.*) OLD=$(mds_gid) || OLD=0 ;;
    mgr.*) OLD=$(mgr_gid) || OLD=0 ;;
  esac
  kill_daemons "$NAME"
  spawn "$NAME"
  WATCH=("$NAME")
  wait_for "$NAME to rejoin" "${NAME%%.*}_back"
}

cmd_status() {
  (($# == 1)) || usage
  CLI_TIMEOUT=5
  set_dir "$1"
  need_cluster
  local name pid
  while read -r name pid; do
    if pid_is_ours "$name" "$pid"; then
      printf '%-8s %-8s running\n' "$name" "$pid"
    else
      printf '%-8s %-8s gone\n' "$name" "$pid"
    fi
  done <"$PIDS"
  cli -s || die "ceph -s failed: the monitor does not answer"
}

cmd_active_mds() {
  (($# == 1)) || usage
  set_dir "$1"
  need_cluster
  local name
  name=$(cli fs dump -f json 2>/dev/null | jq -er '
    .filesystems[0].mdsmap.info[] | select(.rank == 0 and .state == "up:active") | .name') ||
    die "no active MDS"
  echo "mds.$name"
}

cmd_share_config() {
  (($# == 2 || $# == 3)) || usage
  set_dir "$1"
  [[ -f $DIR/client.conf ]] || die "$DIR: no cluster there (no client.conf)"
  local client
  client=$(sed -n "1s/^$CONF_MARKER in .*: client\.//p" "$DIR/client.conf")
  [[ -n $client ]] || die "$DIR/client.conf: not written by $PROG"
  cat <<EOF
[global]
modules dir = $2

[${3:-data}]
path = /
vfs objects = ceph
ceph:config_file = $DIR/client.conf
ceph:user_id = $client
EOF
}

main() {
  (($#)) || usage
  local cmd=$1
  shift
  case $cmd in
    start) cmd_start "$@" ;;
    stop) cmd_stop "$@" ;;
    kill) cmd_kill "$@" ;;
    restart) cmd_restart "$@" ;;
    status) cmd_status "$@" ;;
    active-mds) cmd_active_mds "$@" ;;
    share-config) cmd_share_config "$@" ;;
    -h | --help | help) synopsis ;;
    *) usage ;;
  esac
}

main "$@"
