# Sourced by the test scripts that run the tools: named checks counted as
# they fail, and the bridge's start and end in the foreground.

failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ok NAME COMMAND...: runs the command, counts a failure when it fails.
ok() {
  local name=$1
  shift
  if "$@"; then
    echo "ok: $name"
  else
    fail "$name"
  fi
}

# wait_mounted DIR [TENTHS]: waits until DIR is a mount point (at most
# TENTHS tenths of a second, default 100).
wait_mounted() {
  for _ in $(seq 1 "${2:-100}"); do
    mountpoint -q "$1" && return 0
    sleep 0.1
  done
  return 1
}

# ends_on_sigterm PID DIR: SIGTERM ends the foreground bridge PID with
# status 0 and takes its mount on DIR with it.
ends_on_sigterm() {
  local status=0
  kill -TERM "$1"
  wait "$1" || status=$?
  ok "the bridge ends with status 0 on SIGTERM" test "$status" = 0
  ok "its mount is gone" bash -c "! mountpoint -q '$2'"
}

# remove_work DIR: unmounts every mount below DIR (stacked ones too, dead
# ones too) and removes DIR, never descending into another file system: a
# mount left behind must not have its share emptied by the removal.
remove_work() {
  local m
  for m in $(findmnt -rn -o TARGET | grep "^$1/" | sort -r); do
    for _ in 1 2 3 4; do
      fusermount3 -u "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || break
    done
  done
  rm -rf --one-file-system "$1"
}

# finish: the verdict and the exit status of the script.
finish() {
  if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}
