# shellcheck shell=bash
# What the container proofs leave to remove, shared by them.

# remove_cgroups NAME: removes the cgroups named NAME, and all below them,
# under every controller (v1 or cgroup2), waiting a while for a process of
# theirs that is still leaving.
remove_cgroups() {
  local _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    find /sys/fs/cgroup -mindepth 1 -maxdepth 3 -type d -name "$1" -exec find {} -depth -type d -delete \; \
      2>/dev/null || true
    [[ -z $(find /sys/fs/cgroup -mindepth 1 -maxdepth 3 -type d -name "$1") ]] && return 0
    sleep 0.2
  done
}

# remove_scratch DIR: unmounts everything below DIR, deepest first, and removes it.
remove_scratch() {
  { findmnt -rno TARGET | grep "^$1/" || true; } | sort -r | xargs -r umount -l
  rm -rf --one-file-system "$1"
}
