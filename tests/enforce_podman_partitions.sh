#!/usr/bin/env bash
# The probe's CDI file on hosts with partitioned GPUs, used by podman: on the
# mixed host (a CPX GPU, an SPX GPU with its idle partition devices, a GPU
# without partitions) and on the 8-GPU CPX host, a container given a compute
# device by index, by PCIADDRESS-pK, or a GPU by its PCI address (a CPX GPU:
# its 8 partitions; an SPX GPU: its partition 0) has exactly those nodes in
# /dev/dri, they open as far as the missing driver, and every other node of
# the host, idle partitions' included, is denied. Names the file does not
# hold are refused. Run inside a simulated host (any):
#   tests/enforce_podman_partitions.sh JAVA JAR OPEN_NODES SIMHOST HOSTS_DIR
set -euo pipefail
java=$1 jar=$2 open_nodes=$3 simhost=$4 hosts=$5
# shellcheck source=tests/podman_env.sh
. "$(dirname "$0")/podman_env.sh"
podman_setup

# on HOST: the host and the probe's own CDI file for it.
on() {
  "$simhost" apply "$hosts/$1.host"
  "$java" -jar "$jar" --cdi --output=/etc/cdi/amd.json 2>"$scratch/cdi.log" ||
    { echo "FAIL: no CDI file on $1: $(cat "$scratch/cdi.log")"; failures=$((failures + 1)); }
  host=$1
}
# span PREFIX FIRST LAST: PREFIXFIRST ... PREFIXLAST.
span() {
  local prefix=$1 first=$2 last=$3 i out=""
  for ((i = first; i <= last; i++)); do out+="$prefix$i "; done
  echo "$out"
}
# expect "DEVICE..." "NODE...": the container given amd.com/gpu=DEVICE... has
# exactly NODE... in /dev/dri, /dev/kfd and those open, and every other card
# and render node of the host is denied.
expect() {
  # shellcheck disable=SC2206 # the lists are words
  local devices=($1) names=($2) args=() inside=(/dev/kfd) host_nodes=() want got node answer listing
  cases=$((cases + 1))
  for node in "${devices[@]}"; do args+=(--device "amd.com/gpu=$node"); done
  for node in "${names[@]}"; do inside+=("/dev/dri/$node"); done
  for node in /dev/dri/card* /dev/dri/renderD*; do host_nodes+=("/host-dri/${node#/dev/dri/}"); done
  listing=$(printf '%s\n' "${names[@]}" | LC_ALL=C sort | xargs)
  want="dri: $listing"$'\n'
  for node in "${inside[@]}"; do want+="$node: $allowed"$'\n'; done
  for node in "${host_nodes[@]}"; do
    if [[ " $2 " == *" ${node#/host-dri/} "* ]]; then answer=$allowed; else answer=$denied; fi
    want+="$node: $answer"$'\n'
  done
  # shellcheck disable=SC2016
  got=$("${podman[@]}" "${run[@]}" "${args[@]}" -v /dev/dri:/host-dri:ro --rootfs "$rootfs" /bin/sh -c \
    'echo "dri: $(/bin/busybox ls /dev/dri | /bin/busybox sort | /bin/busybox xargs)"; exec /bin/open-nodes "$@"' \
    sh "${inside[@]}" "${host_nodes[@]}" 2>&1) || got+=$'\n'"podman failed with $?"
  if [[ "$got"$'\n' != "$want" ]]; then
    printf 'FAIL on %s: --device %s\ngot:\n%s\nwant:\n%s' "$host" "${devices[*]}" "$got" "$want"
    failures=$((failures + 1))
  fi
}

# Compute devices 0-7: 0000:05:00.0's partitions (card8-15, renderD136-143);
# 8: 0000:26:00.0 in SPX (card0, renderD128; its idle partitions card1-7);
# 9: 0000:46:00.0 without partitions (card16, renderD144).
on mixed-partitions
expect "9" "card16 renderD144"
expect "0000:05:00.0-p5" "card13 renderD141"
expect "0000:05:00.0" "$(span card 8 15) $(span renderD 136 143)"
expect "0000:26:00.0" "card0 renderD128"
expect "0000:26:00.0-p0 1" "card0 renderD128 card9 renderD137"
refused 0000:26:00.0-p1
refused 0000:46:00.0-p0
refused 10

# Eight GPUs probed out of bus order: 0000:26:00.0 (compute devices 8-15)
# holds card24-31, 0000:46:00.0 (16-23) card40-47, 0000:a6:00.0 (40-47)
# card32-39.
on mi300x-cpx
expect "9" "card25 renderD153"
expect "0000:46:00.0-p5" "card45 renderD173"
expect "0000:a6:00.0" "$(span card 32 39) $(span renderD 160 167)"
expect "63 0" "card55 renderD183 card8 renderD136"
refused 64

echo "$((cases - failures)) passed, $failures failed"
((failures == 0)) && echo "podman gives each container exactly its partitions, on $cgroups"
