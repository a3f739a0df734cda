#!/usr/bin/env bash
# The probe's CDI file, used by a real consumer: podman (rootful, runc)
# reads it from /etc/cdi and runs a busybox container with the devices
# asked for. The container's /dev/dri holds exactly the chosen GPUs' nodes;
# /dev/kfd and those nodes open as far as the missing driver; every other
# GPU's node, through a read-only bind mount of the host's /dev/dri, is
# denied; a name the file does not hold is refused. Then a watching probe
# keeps the file, and podman follows the host as GPUs come and go. It runs
# on the cgroups it finds (cgroup2 alone under tests/cgroup2_only.sh) and
# says which. Run inside a simulated host with three GPUs:
#   tests/enforce_podman.sh JAVA JAR OPEN_NODES SIMHOST
set -euo pipefail
java=$1 jar=$2 open_nodes=$3 simhost=$4
# shellcheck source=tests/podman_env.sh
. "$(dirname "$0")/podman_env.sh"

# The CDI file, checked before podman reads it: podman says only
# "unresolvable CDI devices" of a file it cannot use.
mkdir -p "$scratch/etc/cdi" "$scratch/etc-work"
"$java" -jar "$jar" --cdi >"$scratch/etc/cdi/amd.json"
python3 - "$scratch/etc/cdi/amd.json" <<'PY'
import json, re, sys
cdi_file = json.load(open(sys.argv[1]))
assert cdi_file["cdiVersion"] == "0.5.0" and cdi_file["kind"] == "amd.com/gpu", cdi_file
names = [d["name"] for d in cdi_file["devices"]]
want = ["0", "0000:03:00.0", "1", "0000:23:00.0", "2", "0000:43:00.0", "all"]
assert names == want, names
for device in cdi_file["devices"]:
    assert re.fullmatch(r"[A-Za-z0-9]([A-Za-z0-9_.:-]*[A-Za-z0-9])?", device["name"]), device["name"]
    for node in device["containerEdits"]["deviceNodes"]:
        assert node["type"] == "c" and node["permissions"] == "rw" and node["major"] == 226, node
        assert {"path", "minor", "fileMode", "uid", "gid"} <= node.keys(), node
        if node["path"] == "/dev/dri/card1":
            assert node["hostPath"] == "/dev/dri/by-path/pci-0000:23:00.0-card", node
kfd = cdi_file["containerEdits"]["deviceNodes"]
assert [(n["path"], n["major"], n["minor"]) for n in kfd] == [("/dev/kfd", 511, 0)], kfd
PY

podman_setup

cards=(card0 card1 card2) renders=(renderD128 renderD129 renderD130)
host_nodes=()
for i in 0 1 2; do host_nodes+=("/host-dri/${cards[i]}" "/host-dri/${renders[i]}"); done
# expect "DEVICE..." "GPU INDEX..."
expect() {
  local devices=($1) gpus=($2) args=() listing="" want i node
  for device in "${devices[@]}"; do args+=(--device "amd.com/gpu=$device"); done
  for i in "${gpus[@]}"; do listing+="${cards[i]} ${renders[i]} "; done
  listing=$(tr ' ' '\n' <<<"$listing" | sort | xargs)
  local inside=(/dev/kfd)
  for i in "${gpus[@]}"; do inside+=("/dev/dri/${cards[i]}" "/dev/dri/${renders[i]}"); done
  want="dri: $listing"$'\n'
  want+="/dev/kfd: $([[ ${#gpus[@]} -gt 0 ]] && echo "$allowed" || echo "$missing")"$'\n'
  for node in "${inside[@]:1}"; do want+="$node: $allowed"$'\n'; done
  for i in 0 1 2; do
    local answer=$denied
    [[ " ${gpus[*]} " == *" $i "* ]] && answer=$allowed
    want+="/host-dri/${cards[i]}: $answer"$'\n'"/host-dri/${renders[i]}: $answer"$'\n'
  done
  cases=$((cases + 1))
  local got
  # shellcheck disable=SC2016
  got=$("${podman[@]}" "${run[@]}" "${args[@]}" -v /dev/dri:/host-dri:ro \
    --rootfs "$rootfs" /bin/sh -c \
    'echo "dri: $(/bin/busybox ls /dev/dri 2>/dev/null | /bin/busybox xargs)"; exec /bin/open-nodes "$@"' \
    sh "${inside[@]}" "${host_nodes[@]}" 2>&1) || got+=$'\n'"podman failed with $?"
  if [[ "$got"$'\n' != "$want" ]]; then
    printf 'FAIL: --device %s\ngot:\n%s\nwant:\n%s' "${devices[*]:-none}" "$got" "$want"
    failures=$((failures + 1))
  fi
}
expect "0" "0"
expect "1" "1"
expect "2" "2"
expect "0000:03:00.0" "0"
expect "0000:23:00.0" "1"
expect "0000:43:00.0" "2"
expect "0 0000:43:00.0" "0 2"
expect "all" "0 1 2"
expect "" ""
# A name the file does not hold.
refused 3

# The file as a watching probe keeps it: each change of the host shows in it
# within a second, and so in what podman hands out.
cdi_file=/etc/cdi/amd.json
"$java" -jar "$jar" --cdi --output=$cdi_file --watch 2>"$scratch/watch.log" &
watcher=$!
# follows NAMES: the file names exactly these devices ("" when it is gone) within 20 s.
follows() {
  local names="?" attempt
  cases=$((cases + 1))
  for attempt in $(seq 100); do
    if [[ ! -e $cdi_file ]]; then
      names=""
    else
      names=$(python3 -c 'import json, sys
print(" ".join(d["name"] for d in json.load(open(sys.argv[1]))["devices"]))' $cdi_file) || names="unreadable"
    fi
    [[ $names == "$1" ]] && return 0
    sleep 0.2
  done
  echo "FAIL: the watched file names \"$names\", not \"$1\"; the watch said: $(cat "$scratch/watch.log")"
  failures=$((failures + 1))
}
# dri DEVICE LISTING: a container given amd.com/gpu=DEVICE has exactly LISTING in /dev/dri.
dri() {
  local got
  cases=$((cases + 1))
  got=$("${podman[@]}" "${run[@]}" --device "amd.com/gpu=$1" --rootfs "$rootfs" /bin/sh -c \
    '/bin/busybox ls /dev/dri | /bin/busybox xargs' 2>&1) || got+=" (podman failed with $?)"
  if [[ $got != "$2" ]]; then
    echo "FAIL: amd.com/gpu=$1 gave /dev/dri \"$got\", not \"$2\""
    failures=$((failures + 1))
  fi
}
follows "0 0000:03:00.0 1 0000:23:00.0 2 0000:43:00.0 all"
# A GPU added.
printf 'gpu 0000:63:00.0 card3 renderD131\nnode /dev/dri/card3 226:3\nnode /dev/dri/renderD131 226:131\n' |
  "$simhost" add -
follows "0 0000:03:00.0 1 0000:23:00.0 2 0000:43:00.0 3 0000:63:00.0 all"
dri 0000:63:00.0 "card3 renderD131"
dri all "card0 card1 card2 card3 renderD128 renderD129 renderD130 renderD131"
# One removed: its node gone, then its driver entry.
printf 'remove /dev/dri/renderD129\n' | "$simhost" add -
follows "0 0000:03:00.0 2 0000:43:00.0 3 0000:63:00.0 all"
refused 1
dri all "card0 card2 card3 renderD128 renderD130 renderD131"
# The last ones removed: no file, so no runtime hands out numbers of a GPU gone.
driver=/sys/module/amdgpu/drivers/pci:amdgpu
printf 'remove %s\n' "$driver/0000:03:00.0" "$driver/0000:23:00.0" "$driver/0000:43:00.0" "$driver/0000:63:00.0" |
  "$simhost" add -
follows ""
refused 0
# SIGTERM ends the watch, and it leaves nothing behind.
cases=$((cases + 1))
kill -TERM "$watcher"
status=0
wait "$watcher" || status=$?
watcher=""
leftover=$(ls -A /etc/cdi)
if [[ $status != 143 || -n $leftover ]]; then
  echo "FAIL: the watch ended with $status on SIGTERM and left: $leftover"
  failures=$((failures + 1))
fi
# Driver entries named as the file's own names would be, or alike but for
# case: podman still takes the file, with each name once.
for i in 0 1 2 3; do
  name=$(sed -n "$((i + 1))p" <<<$'0000:AB:00.0\n0000:ab:00.0\nall\n1')
  printf 'gpu %s card1%s renderD14%s\nnode /dev/dri/card1%s 226:1%s\nnode /dev/dri/renderD14%s 226:14%s\n' \
    "$name" "$i" "$i" "$i" "$i" "$i" "$i"
done | "$simhost" add -
"$java" -jar "$jar" --cdi --output=$cdi_file 2>"$scratch/names.log"
dri 0 "card10 renderD140"
dri 0000:AB:00.0 "card10 renderD140"
# In byte order the entries are 0000:AB:00.0, 0000:ab:00.0, 1 and all.
dri 2 "card13 renderD143"
dri 3 "card12 renderD142"
dri all "card10 card11 card12 card13 renderD140 renderD141 renderD142 renderD143"
refused 0000:ab:00.0

echo "$((cases - failures)) passed, $failures failed"
((failures == 0)) && echo "podman gives each container exactly its GPUs, on $cgroups"
