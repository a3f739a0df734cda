#!/bin/sh
# Keeps changing a simulated host (as built by ConcurrencyTest) for $1 seconds:
# binds and unbinds a fourth GPU in steps, takes away and gives back a drm
# entry, nodes under /dev/dri, /dev/kfd and the whole driver. Then leaves the
# host as it found it.
set -eu
end=$(( $(date +%s) + ${1:-3} ))
d=/sys/module/amdgpu/drivers/pci:amdgpu
saved=/dev/churn-saved
mkdir -p $saved
cp -a /sys/module/amdgpu $saved/
while [ "$(date +%s)" -lt "$end" ]; do
  mkdir -p $d/0000:13:00.0/drm/card3
  mkdir $d/0000:13:00.0/drm/renderD131
  echo 226:3 >$d/0000:13:00.0/drm/card3/dev
  echo 226:131 >$d/0000:13:00.0/drm/renderD131/dev
  mknod /dev/dri/card3 c 226 3
  mknod /dev/dri/renderD131 c 226 131
  rm /dev/kfd
  rm -r $d/0000:13:00.0/drm/renderD131
  mknod /dev/kfd c 240 0
  rm /dev/dri/renderD129
  rm -r $d/0000:13:00.0
  mknod /dev/dri/renderD129 c 226 129
  rm /dev/dri/card3 /dev/dri/renderD131
  rm -r $d/0000:03:00.0/drm/card0
  mkdir $d/0000:03:00.0/drm/card0
  echo 226:0 >$d/0000:03:00.0/drm/card0/dev
  rm -r /sys/module/amdgpu
  cp -a $saved/amdgpu /sys/module/
done
rm -r $saved
