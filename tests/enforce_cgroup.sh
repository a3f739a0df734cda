#!/usr/bin/env bash
# Rules from the probe, enforced by the kernel's device cgroup (v1): a child
# cgroup denies every device, allows the probe's devices.allow lines, and a
# process moved into it opens every node of the host. Each case is the
# first N GPUs or GPUs chosen by index or PCI address. Where no v1 devices
# hierarchy is mounted (a cgroup2-only host), or with --own-mount, it mounts
# one of its own in this mount namespace. Run inside a simulated host with
# three GPUs (whose mount namespace is private):
#   tests/enforce_cgroup.sh [--own-mount] JAVA JAR OPEN_NODES
set -euo pipefail
own=false
if [[ $1 == --own-mount ]]; then
  own=true
  shift
fi
java=$1 jar=$2 open_nodes=$3
scratch=$(mktemp -d)
root=/sys/fs/cgroup/devices
if $own || [[ ! -w $root/devices.allow ]]; then
  root=$scratch/devices
  mkdir "$root"
  if ! why=$(mount -t cgroup -o devices queltrocm-devices "$root" 2>&1); then
    rm -rf "$scratch"
    echo "no cgroup v1 devices hierarchy is mounted, and this one cannot be: $why"
    exit 77
  fi
  echo "using a cgroup v1 devices hierarchy of this test's own at $root"
fi
group=$root/queltrocm-test-$(basename "$scratch")
cleanup() {
  [[ ! -d $group ]] || rmdir "$group"
  if [[ $root == "$scratch/devices" ]]; then umount "$root"; fi
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

nodes=(/dev/kfd /dev/dri/card0 /dev/dri/renderD128 /dev/dri/card1 /dev/dri/renderD129 /dev/dri/card2
  /dev/dri/renderD130)
allowed='No such device or address' denied='Operation not permitted'
cases=0 failures=0
# expect "PROBE ARGUMENTS" "ALLOWED GPU INDICES"
expect() {
  local rules answers expected i answer
  cases=$((cases + 1))
  # shellcheck disable=SC2086
  rules=$("$java" -jar "$jar" --rules=cgroup $1)
  mkdir "$group"
  echo a >"$group/devices.deny"
  while read -r line; do echo "$line" >"$group/devices.allow"; done <<<"$rules"
  # shellcheck disable=SC2016
  answers=$(sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$open_nodes" "${nodes[@]}")
  rmdir "$group"
  expected="${nodes[0]}: $allowed"$'\n'
  for ((i = 1; i < ${#nodes[@]}; i++)); do
    # Two nodes a GPU, after /dev/kfd.
    if [[ " $2 " == *" $(((i - 1) / 2)) "* ]]; then answer=$allowed; else answer=$denied; fi
    expected+="${nodes[i]}: $answer"$'\n'
  done
  if [[ "$answers"$'\n' != "$expected" ]]; then
    printf 'rules for %s:\n%s\nanswers:\n%s\nexpected:\n%s' "$1" "$rules" "$answers" "$expected"
    failures=$((failures + 1))
  fi
}
expect "--gpus=1" "0"
expect "--gpus=2" "0 1"
expect "--gpu=2" "2"
expect "--gpu=0000:43:00.0 --gpu=0" "0 2"
expect "--gpu=1" "1"
echo "$((cases - failures)) passed, $failures failed"
((failures == 0))
