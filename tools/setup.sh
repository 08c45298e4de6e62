#!/usr/bin/env bash
# Installs what the project needs to build, test and run on Debian 12.
# Idempotent: packages already present are not touched, and the package
# lists are refreshed only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev clang-format clang-tidy
  libtalloc-dev libtevent-dev libinih-dev libcephfs-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libreadline-dev libcli11-dev libfuse3-dev fuse3
  ceph-mon ceph-osd ceph-mds ceph-mgr ceph-common ceph-fuse gnuplot-nox
  valgrind jq iproute2 util-linux python3-cephfs
  acl fio rsync vde2 iputils-ping
  nettle-dev help2man lintian file
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
