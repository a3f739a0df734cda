#!/usr/bin/env bash
# Rules from the probe, enforced by the kernel's device cgroup (v1): a child
# cgroup denies every device, allows the probe's devices.allow lines, and a
# process moved into it opens every node of the host. Each case is the
# first N GPUs or GPUs chosen by index or PCI address; then, on a host with
# partitioned GPUs, partitions. Where no v1 devices hierarchy is mounted (a
# cgroup2-only host), or with --own-mount, it mounts one of its own in this
# mount namespace. Run inside a simulated host with three GPUs (whose mount
# namespace is private):
#   tests/enforce_cgroup.sh [--own-mount] JAVA JAR OPEN_NODES SIMHOST HOSTS_DIR
set -euo pipefail
own=false
if [[ $1 == --own-mount ]]; then
  own=true
  shift
fi
java=$1 jar=$2 open_nodes=$3 simhost=$4 hosts=$5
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

allowed='No such device or address' denied='Operation not permitted'
cases=0 failures=0
# expect "PROBE ARGUMENTS" "ALLOWED NODES": /dev/kfd and the allowed card and
# render nodes open, every other node of the host is denied.
expect() {
  local rules answers expected node answer nodes=(/dev/kfd)
  cases=$((cases + 1))
  for node in /dev/dri/card* /dev/dri/renderD*; do nodes+=("$node"); done
  # shellcheck disable=SC2086
  rules=$("$java" -jar "$jar" --rules=cgroup $1)
  mkdir "$group"
  echo a >"$group/devices.deny"
  while read -r line; do echo "$line" >"$group/devices.allow"; done <<<"$rules"
  # shellcheck disable=SC2016
  answers=$(sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$open_nodes" "${nodes[@]}")
  rmdir "$group"
  expected="${nodes[0]}: $allowed"$'\n'
  for node in "${nodes[@]:1}"; do
    if [[ " $2 " == *" ${node#/dev/dri/} "* ]]; then answer=$allowed; else answer=$denied; fi
    expected+="$node: $answer"$'\n'
  done
  if [[ "$answers"$'\n' != "$expected" ]]; then
    printf 'rules for %s:\n%s\nanswers:\n%s\nexpected:\n%s' "$1" "$rules" "$answers" "$expected"
    failures=$((failures + 1))
  fi
}
expect "--gpus=1" "card0 renderD128"
expect "--gpus=2" "card0 renderD128 card1 renderD129"
expect "--gpu=2" "card2 renderD130"
expect "--gpu=0000:43:00.0 --gpu=0" "card0 renderD128 card2 renderD130"
expect "--gpu=1" "card1 renderD129"
# Partitions: a CPX GPU's partition 5 on its platform device, and an SPX GPU
# (its partition 0 alone; its idle partitions' nodes stay denied) with a GPU
# without partitions.
"$simhost" apply "$hosts/mixed-partitions.host"
expect "--gpu=0000:05:00.0-p5" "card13 renderD141"
expect "--gpu=0000:26:00.0 --gpu=9" "card0 renderD128 card16 renderD144"
echo "$((cases - failures)) passed, $failures failed"
((failures == 0))
