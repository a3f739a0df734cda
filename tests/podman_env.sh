# shellcheck shell=bash
# What the podman proofs share: podman rootful on scratch storage with runc,
# on the cgroups it finds, its containers' cgroups under a parent of their
# own, and a busybox root. Sourced with java, jar, open_nodes and simhost set;
# sets scratch, podman, run, cgroups and rootfs, and removes it all on exit.
# shellcheck source=tests/teardown.sh
. "$(dirname "${BASH_SOURCE[0]}")/teardown.sh"
for tool in podman runc busybox python3; do
  command -v "$tool" >/dev/null ||
    { echo "$tool is not installed (Debian: podman, runc, busybox-static, python3)"; exit 77; }
done
scratch=$(mktemp -d)
parent=queltrocm-podman-$(basename "$scratch")
podman=(podman --root "$scratch/storage" --runroot "$scratch/run" --tmpdir "$scratch/tmp" --storage-driver vfs
  --cgroup-manager cgroupfs --runtime runc --events-backend file)
run=(run --rm --network none --log-driver k8s-file --cgroup-parent "/$parent"
  --ulimit nofile=20000:20000 --ulimit nproc=4096:4096)
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
  cgroups="cgroup2 alone (runc's eBPF device filter)"
  # A pids controller bound to v1 elsewhere is missing from v2.
  grep -qw pids /sys/fs/cgroup/cgroup.controllers || run+=(--pids-limit 0)
else
  cgroups="cgroup v1 (the devices controller)"
fi
echo "podman runs on $cgroups"
watcher=""
cleanup() {
  [[ -n $watcher ]] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  "${podman[@]}" rm --all --force >/dev/null 2>&1 || true
  # The container's cgroups, under every controller; conmon may still be leaving.
  remove_cgroups "$parent"
  remove_scratch "$scratch"
}
trap cleanup EXIT

# podman 4.3 reads only /etc/cdi and /var/run/cdi: an overlay on /etc in this
# mount namespace holds the file, written to $scratch/etc/cdi before (or to
# /etc/cdi after). Its lock goes to a private /dev/shm.
podman_setup() {
  mkdir -p "$scratch/etc/cdi" "$scratch/etc-work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/etc,workdir=$scratch/etc-work" /etc
  mount -t tmpfs -o mode=1777 queltrocm-shm /dev/shm
  rootfs=$scratch/rootfs
  mkdir -p "$rootfs/bin" "$rootfs/host-dri" "$rootfs/dev" "$rootfs/proc" "$rootfs/sys"
  cp "$(command -v busybox)" "$rootfs/bin/busybox"
  ln -s busybox "$rootfs/bin/sh"
  # shellcheck disable=SC2154 # set by the proof that sources this
  cp "$open_nodes" "$rootfs/bin/open-nodes"
}
# shellcheck disable=SC2034 # for the proofs that source this
allowed='No such device or address' denied='Operation not permitted' missing='No such file or directory'
failures=0 cases=0

# refused DEVICE: podman refuses amd.com/gpu=DEVICE as a name the file does not hold.
refused() {
  local said
  cases=$((cases + 1))
  if said=$("${podman[@]}" "${run[@]}" --device "amd.com/gpu=$1" --rootfs "$rootfs" /bin/sh -c true 2>&1); then
    echo "FAIL: amd.com/gpu=$1 was not refused"
    failures=$((failures + 1))
  elif [[ $said != *"unresolvable CDI devices amd.com/gpu=$1"* ]]; then
    echo "FAIL: amd.com/gpu=$1 refused otherwise: $said"
    failures=$((failures + 1))
  fi
}
