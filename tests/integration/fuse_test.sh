#!/usr/bin/env bash
# The tools an admin knows, run on a share mounted through the module by the
# FUSE bridge, against the throwaway cluster of the test run:
#   - a tree of a few thousand files copied in with tar equals its source byte
#     for byte and by metadata (type, mode, size, times, link texts, hard-link
#     groups);
#   - git init, commits and fsck inside the mount;
#   - setfacl/getfacl round trips, default-ACL inheritance and removal;
#   - fio with a verify workload (writes, flushes, reads back);
#   - rsync -a --checksum a second time moves nothing;
#   - truncate, fallocate, mkfifo and a rename over a file;
#   - symbolic links: the l*xattr calls act on the link itself, which has no
#     attributes; a link's own times are set (cp -a, touch -h); a time left
#     out stays;
#   - requests of many processes at once are served by several threads, and
#     what they stored is read back through an independent libcephfs mount;
#   - run as root, other users reach the mount, and modes still hold;
#   - refusals with a message and a non-zero exit: a share path that does
#     not exist or is a file, a mount point that is mounted or not empty;
#   - the bridge ends on SIGTERM and SIGINT with the mount gone, also when
#     its mount point was given as a relative path;
#   - with --cache 0 a change made by another client is seen at once;
#   - the names of a hard-linked file are one file at the default cache: a
#     new link's count, a chmod or chown through one name seen through the
#     other at once, renames of either name (one onto the other included),
#     an unlink of one name leaving the other working;
#   - a link's text longer than the kernel takes answers ENAMETOOLONG;
#   - without cluster locks, locks hold between the processes of the mount;
#   - the client's in-memory log is off unless the admin chose a level.
#
#   fuse_test.sh VELTO_FUSE
# Environment (set by ctest): VELTO_CLUSTER_DIR, VELTO_MODULES_DIR.
set -euo pipefail

bridge=$1
here=$(cd "$(dirname "$0")" && pwd)
: "${VELTO_CLUSTER_DIR:?run through ctest: VELTO_CLUSTER_DIR is not set}"
: "${VELTO_MODULES_DIR:?VELTO_MODULES_DIR is not set}"

work=$(mktemp -d "${TMPDIR:-/tmp}/fuse_test.XXXXXX")
mnt=$work/mnt
src=$work/src
# shellcheck source=checks.sh
. "$here/checks.sh"
# Other users must reach the mount point when the test runs as root.
chmod 0711 "$work"
# Tools that leave files in the current directory (fio's verify state) leave
# them here.
cd "$work"

cleanup() {
  remove_work "$work"
}
trap cleanup EXIT

# The file system as stored, through a libcephfs mount of its own.
stored() { /usr/bin/python3 "$here/cephfs_view.py" "$VELTO_CLUSTER_DIR/client.conf" velto "$@"; }

"$here/../../tools/minicluster.sh" share-config "$VELTO_CLUSTER_DIR" "$VELTO_MODULES_DIR" >"$work/share.conf"

mkdir "$mnt"
"$bridge" -c "$work/share.conf" -s data "$mnt"
mountpoint -q "$mnt" || { echo "FAIL: the bridge did not mount"; exit 1; }
# Everything of this run lives in its own directory of the share.
name=fuse_test.$$
dir=$mnt/$name
mkdir "$dir"

# ---------------------------------------------------------------- tree copy
# A source tree with what a copy must keep: nested directories, files of
# many sizes (empty, a few bytes, a few MiB), odd modes, relative, absolute
# and dangling symbolic links, hard links, and times with nanoseconds.
make_tree() {
  local root=$1 d f i=0
  mkdir -p "$root"
  for d in $(seq 1 30); do
    mkdir -p "$root/d$d/sub/deeper"
    for f in $(seq 1 30); do
      head -c $(((d * 131 + f * 977) % 9000)) /dev/urandom >"$root/d$d/f$f"
      head -c $(((d + f) % 300)) /dev/urandom >"$root/d$d/sub/s$f"
    done
    for f in $(seq 1 40); do
      echo "small $d $f" >"$root/d$d/sub/deeper/t$f.txt"
    done
    : >"$root/d$d/empty"
    ln -s f1 "$root/d$d/rel_link"
    ln -s ../d1/f2 "$root/d$d/sub/up_link"
    ln -s /nonexistent/target "$root/d$d/dangling"
    ln "$root/d$d/f3" "$root/d$d/hard_a"
    ln "$root/d$d/f3" "$root/d$d/sub/hard_b"
    chmod 0600 "$root/d$d/f4"
    chmod 0750 "$root/d$d/f5"
    chmod 2755 "$root/d$d/sub"
    chmod 0444 "$root/d$d/f6"
  done
  head -c $((3 << 20)) /dev/urandom >"$root/big"
  find "$root" ! -type l | while read -r f; do
    i=$((i + 1))
    touch -h -d "@$((1600000000 + i * 7919)).$(printf '%09d' $((i * 104729 % 1000000000)))" "$f"
  done
}

# One line per name: path, type, mode, size (files), mtime (files and
# directories, nanoseconds), link text (links).  Link times and directory
# sizes are the file system's own.
listing() {
  (cd "$1" && find . \( -type l -printf '%p l %m %l\n' \) \
    -o \( -type d -printf '%p d %m %T@\n' \) \
    -o \( -type f -printf '%p f %m %s %T@\n' \) \
    -o -printf '%p %y %m\n' | sort)
}

# The names of each hard-linked file, one group per line.
link_groups() {
  (cd "$1" && find . -type f -links +1 -printf '%i %p\n' | sort -k2 |
    awk '{g[$1] = g[$1] " " $2} END {for (i in g) print g[i]}' | sort)
}

make_tree "$src"
echo "source tree: $(find "$src" | wc -l) names"
mkdir "$dir/copy"
ok "tar copy into the mount" bash -c \
  "tar -C '$src' --format=posix -cf - . | tar -C '$dir/copy' -xpf -"
ok "the copy's names, modes, sizes, times and links equal the source's" \
  diff <(listing "$src") <(listing "$dir/copy")
ok "the copy's hard-link groups equal the source's" \
  diff <(link_groups "$src") <(link_groups "$dir/copy")
ok "the copy's contents equal the source's byte for byte" \
  diff -r --no-dereference "$src" "$dir/copy"

# ---------------------------------------------------------------- git
repo=$dir/repo
git_in() { git -C "$repo" -c user.name=Test -c user.email=test@example.invalid "$@"; }
ok "git init" git init -q "$repo"
cp -R "$src/d1" "$repo/"
ok "git add" git_in add -A
ok "git commit" git_in commit -qm first
ok "git mv" git_in mv d1/f1 d1/moved
echo more >>"$repo/d1/f2"
ok "git commit of the rename and a change" git_in commit -qam second
ok "git gc" git_in gc -q
ok "git fsck --full --strict" git_in fsck --full --strict --no-progress
ok "git sees a clean tree" test -z "$(git_in status --porcelain)"
ok "git log has both commits" test "$(git_in rev-list --count HEAD)" = 2

# ---------------------------------------------------------------- ACLs
acl_file=$dir/acl_file
acl_dir=$dir/acl_dir
echo data >"$acl_file"
chmod 0640 "$acl_file"
mkdir "$acl_dir"
acl_text() { getfacl --absolute-names --omit-header --numeric "$1"; }
lines() { printf '%s\n' "$@"; }
ok "setfacl of named user and group entries" setfacl -m u:1234:rw-,g:2345:r-- "$acl_file"
ok "getfacl reads back what was set" test "$(acl_text "$acl_file")" = "$(lines \
  user::rw- user:1234:rw- group::r-- group:2345:r-- mask::rw- other::---)"
ok "ls marks the file as having an ACL" grep -q '^-rw-rw----+' <<<"$(ls -l "$acl_file")"
ok "setfacl of a default ACL on a directory" setfacl -d -m u:1234:rwx "$acl_dir"
touch "$acl_dir/child"
mkdir "$acl_dir/subdir"
ok "a new file inherits the default ACL" grep -q '^user:1234:rwx' <<<"$(acl_text "$acl_dir/child")"
ok "a new directory inherits it as its access ACL" \
  grep -q '^user:1234:rwx' <<<"$(acl_text "$acl_dir/subdir")"
ok "and as its default ACL" grep -q '^default:user:1234:rwx' <<<"$(acl_text "$acl_dir/subdir")"
ok "setfacl -k removes the default ACL" setfacl -k "$acl_dir"
ok "getfacl shows no default ACL any more" test -z "$(grep '^default:' <<<"$(acl_text "$acl_dir")" || true)"
ok "setfacl -b removes the ACL" setfacl -b "$acl_file"
ok "getfacl shows the owner, group and other entries alone" \
  test "$(acl_text "$acl_file")" = "$(lines user::rw- group::r-- other::---)"
ok "ls shows the group's own bits and no ACL any more" grep -q '^-rw-r----- ' <<<"$(ls -l "$acl_file")"
setfacl -m u:777:r "$src/d2/f1"
mkdir "$dir/acl_copy"
ok "tar --acls copies an ACL in" bash -c \
  "tar -C '$src/d2' --acls -cf - f1 | tar -C '$dir/acl_copy' --acls -xpf -"
ok "the copied ACL is there" grep -q '^user:777:r--' <<<"$(acl_text "$dir/acl_copy/f1")"

# ---------------------------------------------------------------- fio
ok "fio random writes with flushes, verified on read-back" \
  fio --name=verify --directory="$dir" --filename=fio.dat --size=32M --bs=4k \
  --rw=randwrite --ioengine=psync --fsync=64 --verify=crc32c --verify_fatal=1 \
  --do_verify=1 --output="$work/fio.out"
ok "fio sequential mixed block sizes, verified" \
  fio --name=seq --directory="$dir" --filename=fio2.dat --size=16M --bsrange=512-256k \
  --rw=write --ioengine=psync --verify=md5 --verify_fatal=1 --output="$work/fio2.out"
grep -q 'err= 0' "$work/fio.out" || fail "fio reported an error: $(cat "$work/fio.out")"

# ---------------------------------------------------------------- rsync
ok "rsync -a --checksum into the mount" rsync -a --checksum "$src/" "$dir/rsync/"
second=$(rsync -a --checksum --itemize-changes --stats "$src/" "$dir/rsync/")
ok "a second rsync changes nothing" test -z "$(grep -E '^[<>ch.*][fdLDS]' <<<"$second" || true)"
ok "a second rsync transfers no file" grep -q 'Number of regular files transferred: 0' <<<"$second"

# ---------------------------------------------------------------- the rest of POSIX
f=$dir/sizes
echo 0123456789 >"$f"
ok "truncate shrinks" bash -c "truncate -s 4 '$f' && test \"\$(cat '$f')\" = 0123"
ok "truncate grows with zeros" bash -c "truncate -s 8 '$f' && test \"\$(od -An -c '$f' | tr -d ' ')\" = '0123\\0\\0\\0\\0'"
ok "fallocate reserves a range" bash -c "fallocate -o 0 -l 1M '$f' && test \"\$(stat -c %s '$f')\" = 1048576"
ok "mkfifo makes a FIFO" bash -c "mkfifo '$dir/fifo' && test -p '$dir/fifo'"
ok "rename over an existing file replaces it" bash -c \
  "echo new >'$dir/r1' && echo old >'$dir/r2' && mv -f '$dir/r1' '$dir/r2' && test \"\$(cat '$dir/r2')\" = new && test ! -e '$dir/r1'"
ok "an unlinked open file stays readable" bash -c \
  "echo kept >'$dir/gone' && exec 3<'$dir/gone' && rm '$dir/gone' && test \"\$(cat <&3)\" = kept"
ok "df answers for the mount" df "$mnt" >/dev/null
# Without "ceph:cluster locks" the kernel keeps locks, between the
# processes of the mount.
ok "locks stay with the kernel: a second flock -n of a locked file fails" bash -c \
  "flock -x '$dir/lockf' -c 'sleep 2' & sleep 0.5; ! flock -n -x '$dir/lockf' true; r=\$?; wait; exit \$r"

# ---------------------------------------------------------------- symbolic links
links=$dir/links
mkdir "$links"
echo target >"$links/target"
ln -s target "$links/to_target"
ln -s /nonexistent/target "$links/dangling"
# pyx CODE ARGS...: Python with errno, os and sys at hand.
pyx() { /usr/bin/python3 -c "import errno, os, sys
$1" "${@:2}"; }
# The attribute names of NAME itself (not of a link's target); the errno
# name a call on the link itself fails with.
names() { pyx 'print(sorted(os.listxattr(sys.argv[1], follow_symlinks=False)))' "$1"; }
link_error() {
  pyx "try:
    $1
except OSError as e:
    print(errno.errorcode[e.errno])" "$2"
}
pyx 'os.setxattr(sys.argv[1], "user.color", b"blue")' "$links/target"
ok "the target has its attribute" test "$(names "$links/target")" = "['user.color']"
ok "llistxattr of a link lists none of its target's" test "$(names "$links/to_target")" = "[]"
ok "llistxattr of a dangling link lists nothing" test "$(names "$links/dangling")" = "[]"
# The kernel itself answers user.* calls on a link; trusted.* ones (root
# only) reach the bridge.
if [ "$(id -u)" = 0 ]; then
  pyx 'os.setxattr(sys.argv[1], "trusted.color", b"red")' "$links/target"
  ok "lgetxattr of a link finds none of its target's attributes" test "$(link_error \
    'os.getxattr(sys.argv[1], "trusted.color", follow_symlinks=False)' "$links/to_target")" = ENODATA
  ok "lsetxattr on a link is refused, as on a local file system" test "$(link_error \
    'os.setxattr(sys.argv[1], "trusted.x", b"1", follow_symlinks=False)' "$links/to_target")" = EPERM
  ok "and the target did not get it" test "$(link_error \
    'os.getxattr(sys.argv[1], "trusted.x")' "$links/target")" = ENODATA
fi
ok "getxattr through the link reads the target's" \
  test "$(pyx 'print(os.getxattr(sys.argv[1], "user.color").decode())' "$links/to_target")" = blue
ok "ls -l shows dangling links without an error" test -z "$(ls -l "$links" 2>&1 >/dev/null)"
ok "ln -P of a link makes a second name of the link itself" \
  ln -P "$links/to_target" "$links/hard_link"
ok "stored as a link" test "$(stored lstat "/$name/links/hard_link" | cut -d' ' -f2)" = 0o120777
ok "read back through the bridge" test "$(readlink "$links/hard_link")" = target

ok "touch -h sets a link's own times" touch -h -d @1500000000 "$links/to_target"
ok "the link has them, as stored" test "$(stored lstat "/$name/links/to_target")" = \
  "/$name/links/to_target 0o120777 1500000000 1500000000"
touch -d @1400000000 "$links/target"
touch -m -d @1450000000 "$links/target"
ok "the target keeps its own, and a time left out stays (touch -m)" \
  test "$(stored lstat "/$name/links/target")" = "/$name/links/target 0o100644 1450000000 1400000000"
ok "cp -a of a tree with links into the mount succeeds" cp -a "$src/d3" "$dir/cp_copy"
link_times() { (cd "$1" && find . -type l -printf '%p %Ts\n' | sort); }
ok "and keeps the links' times" diff <(link_times "$src/d3") <(link_times "$dir/cp_copy")

# ---------------------------------------------------------------- hard links
# At the default cache: a name whose attributes the kernel cached apart
# from the file's other names would show the old values for a second.
hl=$dir/hard
mkdir -p "$hl/sub"
echo one >"$hl/a"
stat -c %h "$hl/a" >/dev/null
ln "$hl/a" "$hl/b"
attrs() { stat -c '%h %a %u:%g %i' "$@"; }
ok "after ln a b, a shows two links at once" test "$(stat -c %h "$hl/a")" = 2
ok "both names are one inode" test "$(stat -c %i "$hl/a")" = "$(stat -c %i "$hl/b")"
chmod 0201 "$hl/b"
ok "a chmod through b is seen through a at once" test "$(stat -c %a "$hl/a")" = 201
chmod 0644 "$hl/a"
if [ "$(id -u)" = 0 ]; then
  chown 1234:2345 "$hl/b"
  ok "a chown through b is seen through a at once" test "$(stat -c %u:%g "$hl/a")" = 1234:2345
fi
ok "a write through b is read through a" bash -c "echo two >>'$hl/b' && test \"\$(cat '$hl/a')\" = \"\$(printf 'one\ntwo')\""
mv "$hl/a" "$hl/sub/c"
ok "after a rename of a, b and the new name are one file" \
  test "$(attrs "$hl/b")" = "$(attrs "$hl/sub/c")"
mv "$hl/sub" "$hl/moved"
ok "after a rename of its directory too" test "$(attrs "$hl/b")" = "$(attrs "$hl/moved/c")"
chmod 0600 "$hl/moved/c"
ok "and a chmod through the moved name reaches b" test "$(stat -c %a "$hl/b")" = 600
pyx 'os.rename(sys.argv[1], sys.argv[2])' "$hl/b" "$hl/moved/c"
ok "a rename of one name onto the other keeps both, as POSIX says" \
  test "$(stat -c %h "$hl/b"):$(stat -c %h "$hl/moved/c")" = 2:2
ln "$hl/moved/c" "$hl/d"
rm "$hl/moved/c" "$hl/b"
ok "an unlink of one name shows one link on the other at once" test "$(stat -c %h "$hl/d")" = 1
ok "which still reads" test "$(cat "$hl/d")" = "$(printf 'one\ntwo')"
ok "and still takes writes and changes" bash -c "echo three >>'$hl/d' && chmod 0640 '$hl/d' && test \"\$(stat -c %a '$hl/d')\" = 640"
ok "the removed name is gone" test ! -e "$hl/moved/c"
ok "what is stored has one link left" test "$(stored cat "/$name/hard/d" | tail -1)" = three
# Last, as the client that renamed over a name of a hard-linked file loses
# its other name for a while (libcephfs 16.2; another client still sees it).
ln "$hl/d" "$hl/e"
echo other >"$hl/other"
mv -f "$hl/other" "$hl/e"
ok "a rename over one name leaves the other with one link" test "$(stat -c %h "$hl/d")" = 1
ok "and e is the file renamed onto it" test "$(cat "$hl/e")" = other

# ---------------------------------------------------------------- long link texts
# The kernel takes a link's text of less than a page; one made longer by
# another client is too long a name for it, not a text to cut.
stored symlink "$(printf 'x%.0s' $(seq 1 5000))" "/$name/long_link"
ok "readlink of a 5000-byte link text answers ENAMETOOLONG" test "$(link_error \
  'os.readlink(sys.argv[1])' "$dir/long_link")" = ENAMETOOLONG
ok "and lstat shows its size" test "$(stat -c %s "$dir/long_link")" = 5000

# ---------------------------------------------------------------- parallel requests
# Eight processes copy, flush, rename, list and read back files at once, on
# a bridge of their own.  The bridge starts a thread only when every one it
# has is busy, and keeps the idle ones; so after one process's requests it
# has few threads, and more only if it served several requests at once.
mkdir "$work/par_mnt"
"$bridge" -c "$work/share.conf" -s data "$work/par_mnt"
par=$work/par_mnt/$name/par
bridge_pid=$(pgrep -f -x -- "$bridge -c $work/share.conf -s data $work/par_mnt")
threads() { grep -lx velto-fuse /proc/"$bridge_pid"/task/*/comm | wc -l; }
mkdir "$par"
echo one >"$par/one" && sync "$par/one" && ls -l "$par" >/dev/null
threads_before=$(threads)
par_src=$work/par_src
for w in $(seq 1 8); do
  mkdir -p "$par_src/w$w"
  for i in $(seq 1 25); do
    head -c $(((w * 7001 + i * 15013) % 200000)) /dev/urandom >"$par_src/w$w/f$i"
  done
done
rm "$par/one"
worker() {
  local w=$1 i
  mkdir "$par/w$w"
  for i in $(seq 1 25); do
    cp "$par_src/w$w/f$i" "$par/w$w/tmp$i"
    sync "$par/w$w/tmp$i"
    mv "$par/w$w/tmp$i" "$par/w$w/f$i"
    ls -l "$par/w$w" >/dev/null
    cmp -s "$par_src/w$w/f$i" "$par/w$w/f$i" || return 1
  done
}
pids=()
for w in $(seq 1 8); do
  worker "$w" &
  pids+=($!)
done
all=0
for p in "${pids[@]}"; do wait "$p" || all=1; done
ok "eight processes at once: every file reads back equal" test "$all" = 0
ok "what they stored is what they wrote, read through another client" \
  diff <(cd "$par_src" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) \
  <(stored sums "/$name/par")
threads_after=$(threads)
ok "several threads served them ($threads_before before, $threads_after after)" \
  test "$threads_after" -gt $((threads_before + 1))
ok "the second bridge unmounts" fusermount3 -u "$work/par_mnt"

# ---------------------------------------------------------------- other users
if [ "$(id -u)" = 0 ]; then
  as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  echo open >"$dir/for_all"
  echo secret >"$dir/for_root"
  chmod 0600 "$dir/for_root"
  ok "run as root, the bridge lets other users in" as_nobody stat "$mnt" >/dev/null
  ok "who read a file open to all" test "$(as_nobody cat "$dir/for_all")" = open
  ok "and are refused a file of mode 0600" bash -c "! setpriv --reuid=65534 --regid=65534 --clear-groups cat '$dir/for_root' 2>/dev/null"
fi

# ---------------------------------------------------------------- refusals
cat >"$work/bad.conf" <<CONF
[global]
modules dir = $VELTO_MODULES_DIR

[missing]
path = /$name/no/such/dir
vfs objects = ceph
ceph:config_file = $VELTO_CLUSTER_DIR/client.conf
ceph:user_id = velto

[file]
path = /$name/links/target
vfs objects = ceph
ceph:config_file = $VELTO_CLUSTER_DIR/client.conf
ceph:user_id = velto
CONF
mkdir "$work/spare" "$work/full"
touch "$work/full/kept"
# refused NAME TEXT ARGS...: the bridge exits non-zero, says TEXT, and
# mounts nothing on spare.
refused() {
  local what=$1 text=$2 out status=0
  shift 2
  out=$("$bridge" "$@" 2>&1) || status=$?
  if ((status == 0)) || ! grep -qF -- "$text" <<<"$out" || mountpoint -q "$work/spare"; then
    fusermount3 -u "$work/spare" 2>/dev/null || true
    fail "$what (status $status: $out)"
  else
    echo "ok: $what"
  fi
}
refused "a share whose path does not exist" \
  "share 'missing': path /$name/no/such/dir: No such file or directory" \
  -c "$work/bad.conf" -s missing "$work/spare"
refused "a share whose path is a file" "share 'file': path /$name/links/target is not a directory" \
  -c "$work/bad.conf" -s file "$work/spare"
refused "a mount point that is mounted already" "mount point $mnt is a mount point already" \
  -c "$work/share.conf" -s data "$mnt"
ok "the first mount still serves" test -f "$dir/links/target"
refused "a mount point that is not empty" "mount point $work/full is not empty" \
  -c "$work/share.conf" -s data "$work/full"
refused "a --cache that is no time" "--cache wants seconds" --cache -1 -c "$work/share.conf" "$work/spare"

ok "unmount" fusermount3 -u "$mnt"

# ---------------------------------------------------------------- relative mount point
# The background bridge changes to "/", so a relative mount point must still
# be found when a signal ends it.
for sig in TERM INT; do
  (cd "$work" && "$bridge" -c "$work/share.conf" -s data mnt)
  pid=$(pgrep -f -x -- "$bridge -c $work/share.conf -s data mnt")
  kill -"$sig" "$pid"
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  ok "SIG$sig ends the bridge of a relative mount point" bash -c "! kill -0 $pid 2>/dev/null"
  ok "and unmounts it (no dead mount left)" bash -c "! mountpoint -q '$mnt' && ls '$mnt' >/dev/null"
done

# ---------------------------------------------------------------- client log
# The client's in-memory log is off where "debug client" is libcephfs's
# default, and an admin's own value stays; the client's admin socket tells.
client_log() {
  sed "s#^admin socket =.*#admin socket = $work/client.asok#" "$VELTO_CLUSTER_DIR/client.conf" \
    >"$work/log.conf"
  if [[ -n $1 ]]; then echo "debug client = $1" >>"$work/log.conf"; fi
  sed "s#$VELTO_CLUSTER_DIR/client.conf#$work/log.conf#" "$work/share.conf" >"$work/log-share.conf"
  "$bridge" -c "$work/log-share.conf" -s data "$mnt"
  ceph --admin-daemon "$work/client.asok" config get debug_client |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["debug_client"])' ||
    echo "not read"
  fusermount3 -u "$mnt"
}
ok "the bridge turns the client's in-memory log off" test "$(client_log "")" = 0/0
ok "and keeps a level of the admin's own" test "$(client_log 0/10)" = 0/10

# ---------------------------------------------------------------- signals
# A bridge in the foreground ends on SIGTERM and takes its mount with it.
"$bridge" -f --cache 0 -c "$work/share.conf" "$mnt" &
pid=$!
ok "the foreground bridge mounts (the only share is the default)" wait_mounted "$mnt"
ok "the data of the first mount is there" test -f "$dir/copy/big"
stat -c %a "$dir/links/target" >/dev/null
stored chmod 0604 "/$name/links/target"
ok "with --cache 0 another client's change is seen at once" test "$(stat -c %a "$dir/links/target")" = 604
rm -rf "$dir"
ends_on_sigterm "$pid" "$mnt"
finish
