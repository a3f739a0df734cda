#!/usr/bin/env bash
# The README's Slurm walk-through, run as it stands (the build directory
# aside): a job of one CPX partition may open exactly that partition's
# card and render node of all that gres.conf names.
#   tests/readme_slurm_walkthrough.sh BUILD_DIR README
set -euo pipefail
build=$1 readme=$2
here=$(cd "$(dirname "$0")" && pwd)
((EUID == 0)) || { echo "needs root (simulated hosts, Slurm's daemons)"; exit 77; }
for tool in slurmctld slurmd srun munged; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian 12: slurmctld slurmd slurm-client munge)"; exit 77; }
done
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs || ! -d /sys/fs/cgroup/devices ]]; then
  echo "the walk-through's cgroup.conf is for cgroup v1's devices hierarchy, which this host lacks"
  exit 77
fi
block=$(awk '/^<!-- slurm walk-through:/ { found = 1; next }
  found && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' "$readme")
[[ -n $block ]] || { echo "FAIL: no Slurm walk-through in $readme"; exit 1; }
scratch=$(mktemp -d)
# shellcheck source=tests/teardown.sh
. "$here/teardown.sh"
# Whatever the block leaves when it fails: its daemons, by the pid files in
# its directory (which the copy below notes), their cgroups, and that directory.
cleanup() {
  local work file
  work=$(cat "$scratch/work" 2>/dev/null || true)
  for file in slurmd slurmctld munged; do
    [[ -n $work && -f $work/$file.pid ]] && kill "$(cat "$work/$file.pid")" 2>/dev/null
  done
  remove_cgroups slurm_gpu01
  [[ -n $work ]] && rm -rf "$work"
  rm -rf "$scratch"
}
trap cleanup EXIT
sed -e "s|build/|$build/|g" -e 's|^work=\$(mktemp -d)|&; echo "$work" >'"$scratch"'/work|' <<<"$block" \
  >"$scratch/walk.sh"
got=$(cd "$(dirname "$readme")" && timeout 300 bash -euo pipefail "$scratch/walk.sh" 2>&1) ||
  { printf 'FAIL: the walk-through failed:\n%s\n' "$got"; exit 1; }
printf '%s\n' "$got"
want='ROCR_VISIBLE_DEVICES=0
may open /dev/dri/card8
may open /dev/dri/renderD136'
# Under load the job may wait for the scheduler a moment, which srun says.
[[ $(grep -v -e '^queltrocm: ' -e '^srun: job [0-9]* queued and waiting for resources$' \
  -e '^srun: job [0-9]* has been allocated resources$' <<<"$got") == "$want" ]] ||
  { echo "FAIL: the job's devices are not the README's"; exit 1; }
[[ -z $(find /sys/fs/cgroup -maxdepth 2 -name slurm_gpu01) ]] || { echo "FAIL: the walk-through left cgroups"; exit 1; }
echo "Slurm walk-through ok"
