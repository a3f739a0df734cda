#!/usr/bin/env bash
# The README's walk-through, run as it stands (the build directory aside):
# podman gives a container exactly partition 3 of the mixed host's CPX GPU.
#   tests/readme_walkthrough.sh BUILD_DIR README
set -euo pipefail
build=$1 readme=$2
((EUID == 0)) || { echo "needs root (simulated hosts, podman)"; exit 77; }
for tool in podman runc; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian: podman, runc)"; exit 77; }
done
[[ -x /bin/busybox ]] || { echo "/bin/busybox is missing (Debian: busybox-static)"; exit 77; }
# podman sets a container's pids limit, as pasted, through the pids
# controller; with cgroup2 alone on a machine that binds it to v1, cgroup2
# has none, and the command as the README gives it cannot run.
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]] && ! grep -qw pids /sys/fs/cgroup/cgroup.controllers; then
  echo "cgroup2 alone here has no pids controller (this machine binds it to cgroup v1), which podman's run as the" \
    "README pastes it needs"
  exit 77
fi
block=$(awk '/^<!-- walk-through:/ { found = 1; next }
  found && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' "$readme")
[[ -n $block ]] || { echo "FAIL: no walk-through in $readme"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
sed "s|build/|$build/|g" <<<"$block" >"$scratch/walk.sh"
got=$(cd "$(dirname "$readme")" && bash -euo pipefail "$scratch/walk.sh" 2>&1) ||
  { printf 'FAIL: the walk-through failed:\n%s\n' "$got"; exit 1; }
printf '%s\n' "$got"
want_list='DEVICE  CDI NAME                     PRODUCT     MEMORY   NUMA  HANDED OUT
0       amd.com/gpu=0000:05:00.0-p0  MI300X OAM  24 GiB   0     yes'
[[ $got == "$want_list"* ]] || { echo "FAIL: the walk-through's list is not the README's"; exit 1; }
[[ $(tail -n 2 <<<"$got" | xargs) == "card11 renderD139" ]] ||
  { echo "FAIL: the container saw $(tail -n 2 <<<"$got" | xargs), not card11 renderD139"; exit 1; }
echo "walk-through ok"
