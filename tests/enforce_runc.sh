#!/usr/bin/env bash
# Rules from the probe, enforced by runc: a busybox container gets the
# probe's OCI linux.devices and linux.resources.devices for the first GPU or
# for chosen ones, and every node of the host bind-mounted read-only at
# /host-dri. Inside it, /dev/kfd and those GPUs' nodes open as far as the
# missing driver; every other GPU's node is denied. Then the same for
# partitions of partitioned GPUs. Run inside a simulated host with three GPUs:
#   tests/enforce_runc.sh JAVA JAR OPEN_NODES SIMHOST HOSTS_DIR
set -euo pipefail
java=$1 jar=$2 open_nodes=$3 simhost=$4 hosts=$5
for tool in runc busybox python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian: runc, busybox-static, python3)"; exit 77; }
done
bundle=$(mktemp -d)
id=queltrocm-test-$(basename "$bundle")
cleanup() {
  runc delete --force "$id" >/dev/null 2>&1 || true
  rm -rf "$bundle"
}
trap cleanup EXIT
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
  cgroups="cgroup2 alone (its eBPF device filter)"
else
  cgroups="cgroup v1 (the devices controller)"
fi
echo "runc runs on $cgroups"

mkdir -p "$bundle/rootfs/bin" "$bundle/rootfs/host-dri" "$bundle/rootfs/proc" "$bundle/rootfs/dev"
cp "$(command -v busybox)" "$bundle/rootfs/bin/busybox"
ln -s busybox "$bundle/rootfs/bin/sh"
cp "$open_nodes" "$bundle/rootfs/bin/open-nodes"
allowed='No such device or address' denied='Operation not permitted'
cases=0 failures=0
# expect "PROBE ARGUMENTS" "ALLOWED NODES": the process opens /dev/kfd, the
# allowed nodes where runc made them under /dev/dri, and every card and
# render node of the host through the bind mount.
expect() {
  local inside=(/dev/kfd) host_nodes=() expected answers answer node
  cases=$((cases + 1))
  for node in $2; do inside+=("/dev/dri/$node"); done
  for node in /dev/dri/card* /dev/dri/renderD*; do host_nodes+=("/host-dri/${node#/dev/dri/}"); done
  # shellcheck disable=SC2086
  "$java" -jar "$jar" --rules=oci $1 >"$bundle/rules.json"
  # A minimal config.json: the process, a read-only root, /proc and /dev
  # (where runc makes the listed devices), private namespaces, and the
  # probe's device entries as they stand.
  python3 - "$bundle" "${inside[@]}" "${host_nodes[@]}" <<'PY'
import json, sys
bundle = sys.argv[1]
with open(bundle + "/rules.json") as f:
    rules = json.load(f)["linux"]
config = {
    "ociVersion": "1.0.2",
    "process": {
        "terminal": False,
        "user": {"uid": 0, "gid": 0},
        "args": ["/bin/open-nodes"] + sys.argv[2:],
        "env": ["PATH=/bin"],
        "cwd": "/",
        "noNewPrivileges": True,
    },
    "root": {"path": "rootfs", "readonly": True},
    "hostname": "queltrocm-test",
    "mounts": [
        {"destination": "/proc", "type": "proc", "source": "proc"},
        {"destination": "/dev", "type": "tmpfs", "source": "tmpfs",
         "options": ["nosuid", "strictatime", "mode=755", "size=65536k"]},
        {"destination": "/host-dri", "type": "bind", "source": "/dev/dri", "options": ["rbind", "ro"]},
    ],
    "linux": {
        "namespaces": [{"type": t} for t in ("pid", "network", "ipc", "uts", "mount")],
        "devices": rules["devices"],
        "resources": {"devices": rules["resources"]["devices"]},
    },
}
with open(bundle + "/config.json", "w") as f:
    json.dump(config, f)
PY
  answers=$(runc run --bundle "$bundle" "$id" 2>&1) || true
  runc delete --force "$id" >/dev/null 2>&1 || true
  expected=""
  for node in "${inside[@]}"; do expected+="$node: $allowed"$'\n'; done
  for node in "${host_nodes[@]}"; do
    if [[ " $2 " == *" ${node#/host-dri/} "* ]]; then answer=$allowed; else answer=$denied; fi
    expected+="$node: $answer"$'\n'
  done
  if [[ "$answers"$'\n' != "$expected" ]]; then
    printf 'rules for %s:\n%s\nanswers in the container:\n%s\nexpected:\n%s' "$1" "$(cat "$bundle/rules.json")" \
      "$answers" "$expected"
    failures=$((failures + 1))
  fi
}
expect "--gpus=1" "card0 renderD128"
expect "--gpu=1" "card1 renderD129"
expect "--gpu=0000:43:00.0 --gpu=0" "card0 renderD128 card2 renderD130"
# A partition on its platform device; the SPX GPU's idle partitions stay denied.
"$simhost" apply "$hosts/mixed-partitions.host"
expect "--gpu=0000:05:00.0-p5" "card13 renderD141"
expect "--gpu=0000:26:00.0" "card0 renderD128"
echo "$((cases - failures)) passed, $failures failed"
((failures == 0)) && echo "runc enforces the rules, on $cgroups"
