#!/usr/bin/env bash
# Runs COMMAND as on a host with cgroup2 alone (Debian 11 and later, RHEL 9,
# Ubuntu 22.04): in a mount namespace of its own, every cgroup v1 hierarchy
# unmounted and cgroup2 mounted on /sys/fs/cgroup. The real host's mounts
# are untouched.
#   tests/cgroup2_only.sh COMMAND [ARG...]
set -euo pipefail
if ((EUID != 0)); then
  echo "needs root: the test mounts cgroup2 in a mount namespace of its own"
  exit 77
fi
# shellcheck disable=SC2016
exec unshare --mount --propagation private bash -c '
  umount -R -l /sys/fs/cgroup
  mount -t cgroup2 cgroup2 /sys/fs/cgroup || { echo "this kernel mounts no cgroup2"; exit 77; }
  exec "$@"' cgroup2-only "$@"
