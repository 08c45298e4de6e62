#!/usr/bin/env bash
# bench/fuse_tools.sh - the tools an admin runs on a mounted share, through
# velto-fuse and through ceph-fuse on the same throwaway cluster, in
# alternating rounds, and the fragment docs/benchmarks/fuse-tools.md with the
# medians and the spread of the ratios.
#
#   bench/fuse_tools.sh [SOURCE_DIR] [OUT]
#
# Environment: ROUNDS (default 3); VELTO_FUSE_BEFORE, a second velto-fuse
# binary timed as a third column "before" (an older build, to measure a
# change); FIO_MB, the size of the fio files in MiB (default 256).
#
# SOURCE_DIR (default /usr/share/doc) is first copied to a local directory,
# so that every mount gets the same fixed tree.  Each round runs every tool
# once, in turn (the order reversed in every other round), each in a
# directory of its own: cp -a of the tree into the mount, ls -lR of the copy
# and tar c of it (each on a fresh mount, so that no kernel or client cache
# of the copy helps), tar x of the tree from a local archive, rsync -a of the
# tree and a second one with nothing to copy, git add -A and commit of the
# copy, a cmake configure and build of a small C project, the metadata job
# (create, stat, list and unlink of 10,000 names), fio's sequential 1 MiB
# write and read and 4 KiB random write and read with 1, 4 and 16 jobs (each
# read on a fresh mount), and rm -rf of all of it.  The ratio is ceph-fuse's
# time over velto-fuse's (at or above 1.0, velto-fuse is at least as fast):
# the median of the rounds' ratios, with their minimum and maximum.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BUILD_DIR:-$root/build}
source_dir=${1:-/usr/share/doc}
out=${2:-$root/docs/benchmarks/fuse-tools.md}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target velto-fuse

# shellcheck source=bench/fuse_mounts.sh
source "$root/bench/fuse_mounts.sh"

mkdir -p "$work/tree"
cp -a "$source_dir/." "$work/tree/"
tar -C "$work/tree" -cf "$work/tree.tar" .
names=$(find "$work/tree" | wc -l)
bytes=$(du -sb "$work/tree" | cut -f1)

# A round of one tool keeps about 1.2 GiB on the cluster at its peak (three
# copies of the tree, the git objects, both fio files), and the removal of
# one round's files is still under way when the next round starts: the OSD's
# in-memory store gets room for both, more than its default of 1 GiB.
start_cluster MINICLUSTER_MEMSTORE_BYTES=$((4 << 30))

rounds=${ROUNDS:-3}
fio_mb=${FIO_MB:-256}
tools=(velto-fuse ceph-fuse)
if [[ -n ${VELTO_FUSE_BEFORE:-} ]]; then
  tools+=(before)
fi

# A small C project for the cmake workload.
project=$work/project
mkdir -p "$project/src"
for i in $(seq 1 40); do
  printf 'int f%d(int x) { return x * %d + 1; }\n' "$i" "$i" >"$project/src/f$i.c"
done
printf 'int main(void) { return 0; }\n' >"$project/src/main.c"
printf 'cmake_minimum_required(VERSION 3.13)\nproject(p C)\nfile(GLOB s src/*.c)\nadd_executable(p ${s})\n' \
  >"$project/CMakeLists.txt"

# timed TOOL ROUND NAME COMMAND: runs COMMAND (a shell text) and records
# its seconds.
declare -A seconds
timed() {
  local start end
  start=$(date +%s.%N)
  bash -c "$4" >/dev/null
  end=$(date +%s.%N)
  seconds[$1 $2 $3]=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  echo "fuse_tools.sh: round $2 $1 $3 ${seconds[$1 $2 $3]} s"
}

# The metadata job in DIR: seconds of each phase, one "NAME SECONDS" line each.
metadata() {
  /usr/bin/python3 - "$1" <<'PY'
import os, sys, time
d = sys.argv[1]
os.mkdir(d)
names = [os.path.join(d, "n%05d" % i) for i in range(10000)]
def phase(name, f):
    t = time.monotonic(); f(); print(name, "%.3f" % (time.monotonic() - t))
phase("create", lambda: [os.close(os.open(n, os.O_CREAT | os.O_WRONLY, 0o644)) for n in names])
phase("stat", lambda: [os.lstat(n) for n in names])
phase("list", lambda: [e.stat(follow_symlinks=False) for e in os.scandir(d)])
phase("unlink", lambda: [os.unlink(n) for n in names])
os.rmdir(d)
PY
}

fio_job() {
  fio --name="$1" --directory="$2" --filename="$1.dat" --size="${fio_mb}M" --ioengine=psync \
    --output=/dev/null "${@:3}"
}

run_tool() {
  local tool=$1 r=$2 dir
  mount_with "$tool"
  dir=$mnt/$tool.$r
  mkdir "$dir"
  timed "$tool" "$r" cp "cp -a '$work/tree' '$dir/copy'"
  remount "$tool"
  timed "$tool" "$r" ls "ls -lR '$dir/copy'"
  remount "$tool"
  timed "$tool" "$r" tarc "tar -C '$dir/copy' -cf - . | cat >/dev/null"
  timed "$tool" "$r" tarx "mkdir '$dir/x' && tar -C '$dir/x' -xf '$work/tree.tar'"
  timed "$tool" "$r" rsync "rsync -a '$work/tree/' '$dir/rsync/'"
  timed "$tool" "$r" rsync2 "rsync -a '$work/tree/' '$dir/rsync/'"
  timed "$tool" "$r" git "git -C '$dir/copy' init -q && git -C '$dir/copy' add -A &&
    git -C '$dir/copy' -c user.name=b -c user.email=b@example.invalid commit -qm tree"
  timed "$tool" "$r" cmake "cp -a '$project' '$dir/project' &&
    cmake -S '$dir/project' -B '$dir/project/build' >/dev/null && make -s -C '$dir/project/build' -j4"
  while read -r phase secs; do
    seconds[$tool $r meta_$phase]=$secs
    echo "fuse_tools.sh: round $r $tool meta_$phase $secs s"
  done < <(metadata "$dir/meta")
  timed "$tool" "$r" seqwrite "fio_job seq '$dir' --rw=write --bs=1M --end_fsync=1"
  remount "$tool"
  timed "$tool" "$r" seqread "fio_job seq '$dir' --rw=read --bs=1M"
  timed "$tool" "$r" randwrite "fio_job rand '$dir' --rw=randwrite --bs=4k --io_size=$((fio_mb / 4))M --end_fsync=1"
  for jobs in 1 4 16; do
    remount "$tool"
    timed "$tool" "$r" "randread$jobs" "fio_job rand '$dir' --rw=randread --bs=4k --numjobs=$jobs --io_size=$((fio_mb / 4 / jobs))M"
  done
  timed "$tool" "$r" rm "rm -rf '$dir'"
  unmount
}
export -f fio_job
export fio_mb

for r in $(seq 1 "$rounds"); do
  order=("${tools[@]}")
  if ((r % 2 == 0)); then
    order=()
    for ((i = ${#tools[@]} - 1; i >= 0; i--)); do order+=("${tools[i]}"); done
  fi
  for tool in "${order[@]}"; do
    run_tool "$tool" "$r"
  done
done

# median of the numbers given
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# ratio OTHER NAME: the median, minimum and maximum over the rounds of
# OTHER's time over velto-fuse's, as "M [MIN, MAX]".
ratio() {
  local r list=()
  for r in $(seq 1 "$rounds"); do
    list+=("$(awk -v o="${seconds[$1 $r $2]}" -v v="${seconds[velto-fuse $r $2]}" 'BEGIN { printf "%.3f", o / v }')")
  done
  printf '%.2f [%.2f, %.2f]' "$(median "${list[@]}")" "$(printf '%s\n' "${list[@]}" | sort -g | head -1)" \
    "$(printf '%s\n' "${list[@]}" | sort -g | tail -1)"
}
times_of() {
  local r list=()
  for r in $(seq 1 "$rounds"); do list+=("${seconds[$1 $r $2]}"); done
  printf '%.2f' "$(median "${list[@]}")"
}
row() {
  local line="| $1 | $(times_of velto-fuse "$2") | $(times_of ceph-fuse "$2") | $(ratio ceph-fuse "$2") |"
  if [[ -n ${VELTO_FUSE_BEFORE:-} ]]; then
    line+=" $(times_of before "$2") | $(ratio before "$2") |"
  fi
  echo "$line"
}
mkdir -p "$(dirname "$out")"
{
  echo "# The admin's tools through velto-fuse and ceph-fuse"
  echo
  echo "$rounds alternating rounds of each tool on a copy of \`$source_dir\` ($names names, $((bytes / 1048576)) MiB),"
  echo "through \`velto-fuse\` (default options: several threads, \`--cache 1\`) and through"
  echo "\`ceph-fuse --client_acl_type=posix_acl --fuse_default_permissions=0\`"
  echo "($(ceph-fuse --version 2>/dev/null | head -n 1 | cut -d'(' -f1 | sed 's/ *$//')), on the same"
  echo "throwaway cluster (\`tools/minicluster.sh\`, one OSD, 127.0.0.1) on $(nproc) cores"
  echo "(load average $(cut -d' ' -f1-3 /proc/loadavg) at the end); fio files of $fio_mb MiB."
  echo "\`ls -lR\`, \`tar c\` and each fio read start on a fresh mount. Times: the median of the"
  echo "rounds, in seconds. Ratio: ceph-fuse's time over velto-fuse's, the median of the rounds"
  echo "with [min, max] (at or above 1.0: velto-fuse is at least as fast)."
  if [[ -n ${VELTO_FUSE_BEFORE:-} ]]; then
    echo "\"before\": the velto-fuse given as \`VELTO_FUSE_BEFORE\`, its time over velto-fuse's likewise."
  fi
  echo "Made by \`bench/fuse_tools.sh\` on $(date -u +%Y-%m-%d)."
  echo
  if [[ -n ${VELTO_FUSE_BEFORE:-} ]]; then
    echo "| Workload | velto-fuse (s) | ceph-fuse (s) | ratio | before (s) | ratio |"
    echo "|---|---:|---:|---:|---:|---:|"
  else
    echo "| Workload | velto-fuse (s) | ceph-fuse (s) | ratio |"
    echo "|---|---:|---:|---:|"
  fi
  row "\`cp -a\` into the mount" cp
  row "\`ls -lR\` of the copy" ls
  row "\`tar c\` of the copy" tarc
  row "\`tar x\` into the mount" tarx
  row "\`rsync -a\` of the tree" rsync
  row "a second \`rsync -a\` (nothing to copy)" rsync2
  row "\`git add -A\` and \`commit\` of the copy" git
  row "cmake configure and build (41 C files)" cmake
  row "create 10,000 names" meta_create
  row "stat 10,000 names" meta_stat
  row "list 10,000 names (with their stat)" meta_list
  row "unlink 10,000 names" meta_unlink
  row "fio sequential 1 MiB write (and fsync)" seqwrite
  row "fio sequential 1 MiB read" seqread
  row "fio 4 KiB random write (and fsync)" randwrite
  row "fio 4 KiB random read, 1 job" randread1
  row "fio 4 KiB random read, 4 jobs" randread4
  row "fio 4 KiB random read, 16 jobs" randread16
  row "\`rm -rf\` of all of it" rm
} >"$out"
echo "fuse_tools.sh: wrote $out"
