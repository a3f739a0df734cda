#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds, then runs one of:
#   ./build.sh probe   the main job: what libqueltrocm reports on this host
#   ./build.sh test    every test (ctest); as root, a skipped test fails the run
#   ./build.sh build   only builds
# BUILD_DIR (default build) names the build tree; extra CMake options go in
# CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")"
what=${1:-build}
build_dir=${BUILD_DIR:-build}

packages=(g++ make cmake binutils openjdk-17-jdk-headless libgtest-dev junit5)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    echo "build.sh: missing Debian packages: ${missing[*]}; install them as root (apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "build.sh: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# shellcheck disable=SC2086
cmake -S . -B "$build_dir" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "$(nproc)" >/dev/null

case "$what" in
  build) ;;
  probe)
    java -Djava.library.path="$build_dir" -jar "$build_dir/queltrocm.jar"
    ;;
  test)
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    status=0
    ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(nproc)" | tee "$log" || status=$?
    if ((status == 0 && EUID == 0)) && grep -q '\*\*\*Skipped' "$log"; then
      echo "build.sh: tests were skipped although this runs as root; every test must run here" >&2
      status=1
    fi
    exit "$status"
    ;;
  *)
    echo "usage: ./build.sh [build|probe|test]" >&2
    exit 2
    ;;
esac
