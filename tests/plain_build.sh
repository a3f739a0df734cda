#!/usr/bin/env bash
# The build a new user does first: configure with the tests off, build,
# install, and run the installed jar alone on a simulated host.
#   tests/plain_build.sh SOURCE_DIR SIMHOST HOSTS_DIR
set -euo pipefail
source=$1 simhost=$2 hosts=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake -S "$source" -B "$scratch/build" -DQUELTROCM_BUILD_TESTS=OFF >"$scratch/configure.log"
if grep -Eq '^(GTest|benchmark)_DIR:|^JUNIT_CONSOLE:' "$scratch/build/CMakeCache.txt"; then
  echo "a build with the tests off looked for a test package:"
  grep -E '^(GTest|benchmark)_DIR:|^JUNIT_CONSOLE:' "$scratch/build/CMakeCache.txt"
  exit 1
fi
cmake --build "$scratch/build" -j "$(nproc)" >"$scratch/build.log"
cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
output=$("$simhost" run "$hosts/two-gpus.host" java -Xcheck:jni -jar "$scratch/prefix/share/java/queltrocm.jar" 2>&1)
case "$output" in
  "queltrocm "*'available devices: "226:0&226:128 226:1&226:129 "'*) ;;
  *) printf 'the installed jar said:\n%s\n' "$output"; exit 1 ;;
esac
[[ -z $(ls -A "$scratch/prefix/share/maven-repo/io/quelt/queltrocm") ]] && { echo "no Maven artifacts installed"; exit 1; }
# Where a test package is missing (GoogleTest here, hidden from CMake), the
# default turns the tests off and says why; asking for them stops with the
# package and the option named.
hide=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE
said=$(cmake -S "$source" -B "$scratch/auto" "$hide" 2>&1) || { echo "default configure failed: $said"; exit 1; }
grep -q "Tests off: they need GoogleTest (libgtest-dev)" <<<"$said" || { echo "no notice: $said"; exit 1; }
if said=$(cmake -S "$source" -B "$scratch/asked" "$hide" -DQUELTROCM_BUILD_TESTS=ON 2>&1); then
  echo "configure with the tests asked for went on without GoogleTest"
  exit 1
fi
grep -q "QUELTROCM_BUILD_TESTS is ON, but the tests need GoogleTest (libgtest-dev)" <<<"$said" ||
  { echo "no clear error: $said"; exit 1; }
# Without the cross compiler (hidden here by /dev/null mounted over it, in a
# mount namespace of this test's own), the jar carries this host's copy
# alone, and configure says how to add the other.
if cross=$(command -v aarch64-linux-gnu-g++) && [[ $(uname -m) == x86_64 ]]; then
  cross=$(readlink -f "$cross")
  # shellcheck disable=SC2016
  said=$(unshare --mount --propagation private sh -c 'mount --bind /dev/null "$1" && shift && exec "$@"' sh \
    "$cross" cmake -S "$source" -B "$scratch/single" -DQUELTROCM_BUILD_TESTS=OFF 2>&1) ||
    { echo "configure without the cross compiler failed: $said"; exit 1; }
  grep -q "No aarch64-linux-gnu-g++: the jar carries no linux-aarch64 copy (install g++-aarch64-linux-gnu to add it)" \
    <<<"$said" || { echo "no notice of the missing cross compiler: $said"; exit 1; }
  cmake --build "$scratch/single" -j "$(nproc)" --target queltrocm_jar >"$scratch/single.log"
  carried=$(java -jar "$scratch/single/queltrocm.jar" --version | sed -n 's/^native copies in this jar: //p')
  [[ $carried == linux-x86_64 ]] || { echo "a jar built without the cross compiler carries: $carried"; exit 1; }
fi
echo "plain build ok"
