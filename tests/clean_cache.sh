#!/usr/bin/env bash
# ./build.sh clean-cache removes the tests' unpacked roots, pyspark's
# environments and their locks
# from the cache it is given, and nothing else, and builds nothing.
#   tests/clean_cache.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
touch "$cache/trixie-amd64-slurm-0123456789ab.tar" "$cache/trixie-amd64-slurm-0123456789ab.tar.lock" \
  "$cache/bullseye-arm64-jdk-0123456789ab.tar.part" "$cache/kept.txt" "$cache/pyspark-3.5.10.lock"
mkdir -p "$cache/pyspark-3.5.10/bin" "$cache/ziglang-0.13.0/bin" "$cache/kept"
out=$(QUELTROCM_TEST_CACHE=$cache BUILD_DIR=/nonexistent "$source_dir/build.sh" clean-cache)
left=$(cd "$cache" && ls)
if [[ $left != "kept"$'\n'"kept.txt" || $out != "build.sh: removed the test cache at $cache "* ]]; then
  echo "FAIL: clean-cache left: $left; said: $out"
  exit 1
fi
rm -r "$cache/kept.txt" "$cache/kept"
QUELTROCM_TEST_CACHE=$cache "$source_dir/build.sh" clean-cache >/dev/null
[[ ! -e $cache ]] || { echo "FAIL: the empty cache directory is still there"; exit 1; }
echo "clean-cache ok"
