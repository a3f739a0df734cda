#!/usr/bin/env bash
# A host description of N MI300X in CPX mode, 8 partitions each, in one
# XGMI hive (every compute device linked to every other), half the GPUs on
# NUMA node 0 and half on 1, on standard output:  bench/cpx_host.sh N
# DRM minors past the first 64 cards and renders come from the extended
# range, as on a kernel that has it.
set -euo pipefail
n=$1
devices=$((n * 8))
card() { # card minor of compute device I
  if (($1 < 64)); then echo "$1"; else echo $((192 + 2 * ($1 - 64))); fi
}
render() { # render minor of compute device I
  if (($1 < 64)); then echo $((128 + $1)); else echo $((193 + 2 * ($1 - 64))); fi
}
xcp=0
for ((g = 0; g < n; g++)); do
  address=$(printf '0000:%02x:00.0' $((g + 1)))
  numa=$((g * 2 / n))
  echo "pci $address driver=amdgpu vendor=0x1002 device=0x74a1 class=0x120000 numa_node=$numa current_compute_partition=CPX current_memory_partition=NPS4 mem_info_vram_total=206158430208"
  echo "drm $address card$(card $((g * 8))) renderD$(render $((g * 8)))"
  for ((p = 1; p < 8; p++)); do
    echo "platform amdgpu_xcp_$xcp"
    echo "drm amdgpu_xcp_$xcp card$(card $((g * 8 + p))) renderD$(render $((g * 8 + p)))"
    xcp=$((xcp + 1))
  done
done
echo "kfd 510"
echo "kfdcpu 0 cores=96"
echo "kfdcpu 1 cores=96"
for ((g = 0; g < n; g++)); do
  address=$(printf '0000:%02x:00.0' $((g + 1)))
  numa=$((g * 2 / n))
  for ((p = 0; p < 8; p++)); do
    echo "kfdgpu $((2 + g * 8 + p)) pci=$address partition=$p render=$(render $((g * 8 + p))) cpu=$numa hive=6503088056264248600 memory=25769803776"
  done
done
echo "xgmi 2-$((devices + 1))"
