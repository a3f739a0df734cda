#!/usr/bin/env bash
# The probe's CDI file read by the runtimes users run, each from Debian 13
# (trixie), unpacked into a root of its own and run there chrooted, on this
# simulated host: podman 5, Docker 26 (dockerd run by hand) or containerd
# 1.7 through its CRI plugin, as the kubelet drives it (a small CRI client,
# made from the CRI's own api.proto, passes the devices both ways a kubelet
# does: the CDIDevices field and the annotation). The cases are the podman
# 4.3.1 proof's: the container's /dev/dri is exact, the chosen nodes open as
# far as the missing driver, every other node of the host is denied, and a
# name the file does not hold is refused; then the partitions of the mixed
# host. Run inside a simulated host with three GPUs:
#   tests/enforce_runtimes.sh podman5|docker|containerd JAVA JAR OPEN_NODES SIMHOST HOSTS_DIR
set -euo pipefail
runtime=$1 java=$2 jar=$3 open_nodes=$4 simhost=$5 hosts=$6
here=$(cd "$(dirname "$0")" && pwd)
((EUID == 0)) || { echo "needs root, to unpack a Debian root and run its runtimes"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }
# containerd's CRI plugin sets cpu.weight on every sandbox, which under
# cgroup2 alone needs its cpu controller; a host that binds it to cgroup v1
# (as this one does) leaves cgroup2 without it.
if [[ $runtime == containerd && $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]] &&
  ! grep -qw cpu /sys/fs/cgroup/cgroup.controllers; then
  echo "cgroup2 here has no cpu controller (it has: $(cat /sys/fs/cgroup/cgroup.controllers)), and containerd's CRI plugin sets cpu.weight on every sandbox"
  exit 77
fi
# shellcheck source=tests/debian_root.sh
. "$here/debian_root.sh"
# shellcheck source=tests/teardown.sh
. "$here/teardown.sh"
packages=(podman runc conmon docker.io docker-cli containerd dash busybox-static python3 python3-grpcio
  python3-grpc-tools golang-github-kubernetes-cri-api-dev)
status=0
tarball=$(debian_root trixie amd64 runtimes "${packages[@]}") || status=$?
if ((status != 0)); then
  exit "$status"
fi

scratch=$(mktemp -d)
root=$scratch/root
parent=queltrocm-$runtime-$(basename "$scratch")
daemon=""
cleanup() {
  if [[ -n $daemon ]]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  # Whatever else still runs in the root (a shim, which outlives its daemon
  # by design, a daemon's own containerd) ends too, and is waited for.
  local proc left
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    left=""
    for proc in /proc/[0-9]*; do
      if [[ $(readlink "$proc/root" 2>/dev/null) == "$root" ]]; then
        left+=" ${proc#/proc/}"
        kill "${proc#/proc/}" 2>/dev/null || true
      fi
    done
    [[ -z $left ]] && break
    sleep 0.3
  done
  # The containers' cgroups, all below the run's own parent.
  remove_cgroups "$parent"
  remove_scratch "$scratch"
}
trap cleanup EXIT
mkdir "$root"
mount -t tmpfs -o size=4g,mode=0755 queltrocm-trixie "$root"
tar -xf "$tarball" -C "$root"
root_mounts "$root"
printf '127.0.0.1 localhost\n' >"$root/etc/hosts"
: >"$root/etc/resolv.conf"
mkdir -p "$root/etc/cdi" "$root/srv/busybox/bin" "$root/srv/busybox/dev" "$root/srv/busybox/proc" \
  "$root/srv/busybox/sys" "$root/srv/busybox/host-dri" "$root/srv/busybox/etc"
cp "$root/usr/bin/busybox" "$root/srv/busybox/bin/busybox"
ln -s busybox "$root/srv/busybox/bin/sh"
cp "$open_nodes" "$root/srv/busybox/bin/open-nodes"
in_root() { chroot "$root" "$@"; }

case $runtime in
  podman5)
    run=(run --rm --network none --log-driver k8s-file --cgroup-parent "/$parent"
      --ulimit nofile=20000:20000 --ulimit nproc=4096:4096)
    if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
      grep -qw pids /sys/fs/cgroup/cgroup.controllers || run+=(--pids-limit 0)
    fi
    # crun refuses this host's hybrid cgroups: runc.
    container() {
      local args=()
      while [[ $1 != -- ]]; do args+=(--device "amd.com/gpu=$1"); shift; done
      shift
      PODMAN_IGNORE_CGROUPSV1_WARNING=1 in_root podman --root /var/lib/queltrocm-containers \
        --runroot /run/queltrocm-containers --storage-driver vfs --cgroup-manager cgroupfs --runtime runc \
        --events-backend file "${run[@]}" "${args[@]}" -v /dev/dri:/host-dri:ro --rootfs /srv/busybox "$@"
    }
    ;;
  docker)
    # Without the cdi feature: could not select device driver "cdi".
    mkdir -p "$root/etc/docker"
    printf '{"features": {"cdi": true}, "cdi-spec-dirs": ["/etc/cdi"]}\n' >"$root/etc/docker/daemon.json"
    socket=/run/queltrocm-docker.sock
    # chroot execs dockerd, so $! is the daemon's own PID. Its cgroups go under the test's parent.
    chroot "$root" dockerd --config-file /etc/docker/daemon.json --iptables=false --ip6tables=false --bridge=none \
      --data-root /var/lib/queltrocm-docker --exec-root /run/queltrocm-docker --host "unix://$socket" \
      --storage-driver vfs --exec-opt native.cgroupdriver=cgroupfs --cgroup-parent "/$parent" \
      --pidfile /run/queltrocm-docker.pid >"$scratch/daemon.log" 2>&1 &
    daemon=$!
    for _ in $(seq 150); do
      in_root docker --host "unix://$socket" version >/dev/null 2>&1 && break
      kill -0 "$daemon" 2>/dev/null || { echo "dockerd ended:"; cat "$scratch/daemon.log"; exit 1; }
      sleep 0.2
    done
    # An image of the busybox root, so that nothing is fetched.
    tar -C "$root/srv/busybox" -c . | in_root docker --host "unix://$socket" import - queltrocm/busybox:1 >/dev/null
    container() {
      local args=()
      while [[ $1 != -- ]]; do args+=(--device "amd.com/gpu=$1"); shift; done
      shift
      in_root docker --host "unix://$socket" run --rm --pull never --network none --cgroup-parent "/$parent" \
        "${args[@]}" -v /dev/dri:/host-dri:ro queltrocm/busybox:1 "$@"
    }
    ;;
  containerd)
    socket=/run/queltrocm-containerd/containerd.sock
    image=docker.io/queltrocm/busybox:1
    # root lacks CAP_SYS_RESOURCE here, hence restrict_oom_score_adj; host
    # networking, so no CNI is needed; the pods' sandbox is the same image.
    cat >"$root/etc/queltrocm-containerd.toml" <<TOML
version = 2
root = "/var/lib/queltrocm-containerd"
state = "/run/queltrocm-containerd"
[grpc]
  address = "$socket"
[plugins."io.containerd.grpc.v1.cri"]
  enable_cdi = true
  cdi_spec_dirs = ["/etc/cdi"]
  restrict_oom_score_adj = true
  sandbox_image = "$image"
  [plugins."io.containerd.grpc.v1.cri".containerd]
    snapshotter = "native"
    default_runtime_name = "runc"
    [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
      runtime_type = "io.containerd.runc.v2"
TOML
    chroot "$root" containerd --config /etc/queltrocm-containerd.toml >"$scratch/daemon.log" 2>&1 &
    daemon=$!
    for _ in $(seq 150); do
      [[ -S $root$socket ]] && in_root ctr --address "$socket" version >/dev/null 2>&1 && break
      kill -0 "$daemon" 2>/dev/null || { echo "containerd ended:"; cat "$scratch/daemon.log"; exit 1; }
      sleep 0.2
    done
    python3 "$here/runtimes/oci_image.py" "$root/srv/busybox.tar" "$root/srv/busybox" "$image" \
      /bin/busybox sleep 2147483647
    in_root ctr --address "$socket" -n k8s.io images import /srv/busybox.tar >/dev/null
    # The CRI's api.proto, without the Go code generator's options, made into Python stubs.
    mkdir -p "$root/srv/cri" "$root/var/log/queltrocm-pods"
    sed -e '/gogo.proto/d' -e '/option (gogoproto/d' \
      "$root/usr/share/gocode/src/k8s.io/cri-api/pkg/apis/runtime/v1/api.proto" >"$root/srv/cri/api.proto"
    in_root python3 -m grpc_tools.protoc -I/srv/cri --python_out=/srv/cri --grpc_python_out=/srv/cri \
      /srv/cri/api.proto
    cp "$here/runtimes/cri_client.py" "$root/srv/cri/"
    way=--field
    container() {
      local args=()
      while [[ $1 != -- ]]; do args+=(--device "$1"); shift; done
      shift
      in_root python3 /srv/cri/cri_client.py /srv/cri "$socket" "$image" "/$parent" /var/log/queltrocm-pods \
        "$way" "${args[@]}" -- "$@"
    }
    ;;
  *) echo "no such runtime: $runtime" >&2; exit 2 ;;
esac

allowed='No such device or address' denied='Operation not permitted' missing='No such file or directory'
cases=0 failures=0
# on HOST: the host, and the probe's own file for it where the runtime reads it.
on() {
  "$simhost" apply "$hosts/$1.host"
  "$java" -jar "$jar" --cdi --output="$root/etc/cdi/amd.json" 2>"$scratch/cdi.log" ||
    { echo "FAIL: no CDI file on $1: $(cat "$scratch/cdi.log")"; failures=$((failures + 1)); }
  host=$1
}
# expect "DEVICE..." "NODE...": the container given amd.com/gpu=DEVICE... has
# exactly NODE... in /dev/dri, /dev/kfd and those open, and every other card
# and render node of the host is denied.
expect() {
  # shellcheck disable=SC2206 # the lists are words
  local devices=($1) names=($2) inside=(/dev/kfd) host_nodes=() want got node answer
  cases=$((cases + 1))
  for node in "${names[@]}"; do inside+=("/dev/dri/$node"); done
  for node in /dev/dri/card* /dev/dri/renderD*; do host_nodes+=("/host-dri/${node#/dev/dri/}"); done
  want="dri: $(printf '%s\n' "${names[@]}" | LC_ALL=C sort | xargs)"$'\n'
  want+="/dev/kfd: $([[ ${#names[@]} -gt 0 ]] && echo "$allowed" || echo "$missing")"$'\n'
  for node in "${inside[@]:1}"; do want+="$node: $allowed"$'\n'; done
  for node in "${host_nodes[@]}"; do
    if [[ " $2 " == *" ${node#/host-dri/} "* ]]; then answer=$allowed; else answer=$denied; fi
    want+="$node: $answer"$'\n'
  done
  # shellcheck disable=SC2016
  got=$(container "${devices[@]}" -- /bin/sh -c \
    'echo "dri: $(/bin/busybox ls /dev/dri 2>/dev/null | /bin/busybox sort | /bin/busybox xargs)"; exec /bin/open-nodes "$@"' \
    sh "${inside[@]}" "${host_nodes[@]}" 2>&1) || got+=$'\n'"$runtime failed with $?"
  if [[ "$got"$'\n' != "$want" ]]; then
    printf 'FAIL on %s: amd.com/gpu=%s\ngot:\n%s\nwant:\n%s' "$host" "${devices[*]:-(none)}" "$got" "$want"
    failures=$((failures + 1))
  fi
}
# refused DEVICE: the runtime refuses amd.com/gpu=DEVICE, a name the file does not hold.
refused() {
  local said
  cases=$((cases + 1))
  if said=$(container "$1" -- /bin/sh -c true 2>&1); then
    echo "FAIL on $host: amd.com/gpu=$1 was not refused"
    failures=$((failures + 1))
  elif [[ $said != *"unresolvable CDI devices amd.com/gpu=$1"* ]]; then
    echo "FAIL on $host: amd.com/gpu=$1 refused otherwise: $said"
    failures=$((failures + 1))
  fi
}

on three-gpus
expect "0" "card0 renderD128"
expect "1" "card1 renderD129"
expect "2" "card2 renderD130"
expect "0000:23:00.0" "card1 renderD129"
expect "0 0000:43:00.0" "card0 renderD128 card2 renderD130"
expect "all" "card0 card1 card2 renderD128 renderD129 renderD130"
expect "" ""
refused 3
on mixed-partitions
expect "9" "card16 renderD144"
expect "0000:05:00.0-p5" "card13 renderD141"
expect "0000:05:00.0" "card8 card9 card10 card11 card12 card13 card14 card15 renderD136 renderD137 renderD138 renderD139 renderD140 renderD141 renderD142 renderD143"
expect "0000:26:00.0" "card0 renderD128"
refused 0000:26:00.0-p1
if [[ $runtime == containerd ]]; then
  # The other way a kubelet passes devices: the annotation.
  way=--annotation
  expect "0000:05:00.0-p5 9" "card13 renderD141 card16 renderD144"
  expect "0000:26:00.0" "card0 renderD128"
fi

version=$(in_root sh -c "case $runtime in podman5) podman --version;; docker) dockerd --version;; *) containerd --version;; esac" 2>&1 | head -1)
echo "$((cases - failures)) passed, $failures failed ($version)"
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then cgroups="cgroup2 alone"; else cgroups="cgroup v1"; fi
((failures == 0)) && echo "$runtime gives each container exactly its GPUs and partitions, on $cgroups"
