#!/usr/bin/env bash
# Rules from the probe, enforced by the kernel's device cgroup (v1): a child
# cgroup denies every device, allows the probe's devices.allow lines for the
# first N GPUs, and a process moved into it opens every node of the host.
# Run inside a simulated host with three GPUs:
#   tests/enforce_cgroup.sh JAVA JAR OPEN_NODES
set -euo pipefail
java=$1 jar=$2 open_nodes=$3
root=/sys/fs/cgroup/devices
[[ -w $root/devices.allow ]] || { echo "no writable cgroup v1 devices controller at $root"; exit 77; }
group=$root/queltrocm-test-$$
cleanup() { [[ ! -d $group ]] || rmdir "$group"; }
trap cleanup EXIT

nodes=(/dev/kfd /dev/dri/card0 /dev/dri/renderD128 /dev/dri/card1 /dev/dri/renderD129 /dev/dri/card2
  /dev/dri/renderD130)
allowed='No such device or address' denied='Operation not permitted'
failures=0
for n in 1 2; do
  rules=$("$java" -jar "$jar" --rules=cgroup --gpus=$n)
  mkdir "$group"
  echo a >"$group/devices.deny"
  while read -r line; do echo "$line" >"$group/devices.allow"; done <<<"$rules"
  # shellcheck disable=SC2016
  answers=$(sh -c 'echo $$ >"$1/cgroup.procs" && shift && exec "$@"' sh "$group" "$open_nodes" "${nodes[@]}")
  rmdir "$group"
  expected=""
  for ((i = 0; i < ${#nodes[@]}; i++)); do
    # /dev/kfd, then two nodes a GPU: the first n GPUs' are allowed.
    if ((i <= 2 * n)); then answer=$allowed; else answer=$denied; fi
    expected+="${nodes[i]}: $answer"$'\n'
  done
  if [[ "$answers"$'\n' != "$expected" ]]; then
    printf 'rules for %d GPUs:\n%s\nanswers:\n%s\nexpected:\n%s' "$n" "$rules" "$answers" "$expected"
    failures=$((failures + 1))
  fi
done
echo "$((2 - failures)) passed, $failures failed"
((failures == 0))
