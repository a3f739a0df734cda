#!/usr/bin/env bash
# Installs what the build needs (Debian 12), builds, then runs one of:
#   ./build.sh probe   the main job: what libqueltrocm reports on this host
#                      (and, as root on a host with no GPU, on a simulated one)
#   ./build.sh test    every test (ctest), then the C++ tests again built with
#                      AddressSanitizer and UndefinedBehaviorSanitizer; each
#                      skipped test is named with its reason, and under CI
#                      (CI=true) as root, a skip fails the run
#   ./build.sh bench   the benchmarks, written to BUILD_DIR/benchmarks.md
#   ./build.sh build   only builds (the default)
#   ./build.sh deb     the Debian packages (dpkg-buildpackage -b, from a clean
#                      copy of the tree), into BUILD_DIR/deb
#   ./build.sh clean-cache
#                      removes what the build and tests keep outside the
#                      tree: the Debian roots they unpack, pyspark's and
#                      zig's environments (about 2.3 GB), in
#                      QUELTROCM_TEST_CACHE (default /var/cache/queltrocm-tests)
# BUILD_DIR (default build) names the build tree; extra CMake options go in
# CMAKE_ARGS. probe and build install only what the library needs; test and
# bench also install the test packages.
set -euo pipefail
cd "$(dirname "$0")"

# The comment block above, whole.
usage() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

what=${1:-build}
case "$what" in
  -h | --help)
    usage
    exit 0
    ;;
  build | probe | test | bench | clean-cache | deb) ;;
  *)
    echo "build.sh: unknown command '$what'" >&2
    usage >&2
    exit 2
    ;;
esac
if (($# > 1)); then
  echo "build.sh: one command only" >&2
  usage >&2
  exit 2
fi
build_dir=${BUILD_DIR:-build}

if [[ $what == clean-cache ]]; then
  cache=${QUELTROCM_TEST_CACHE:-/var/cache/queltrocm-tests}
  [[ -d $cache ]] || { echo "build.sh: no test cache at $cache"; exit 0; }
  size=$(du -sh "$cache" | cut -f1)
  # The roots' tarballs and pyspark's environments alone, and their locks: nothing else that may lie there.
  find "$cache" -maxdepth 1 -type f \( -name '*.tar' -o -name '*.tar.lock' -o -name '*.tar.part' \
    -o -name 'pyspark-*.lock' \) -delete
  find "$cache" -maxdepth 1 -type d \( -name 'pyspark-[0-9]*' -o -name 'ziglang-[0-9]*' \) \
    -exec rm -rf --one-file-system {} +
  rmdir "$cache" 2>/dev/null || true
  echo "build.sh: removed the test cache at $cache ($size); the tests unpack what they need again"
  exit 0
fi

packages=(g++ g++-aarch64-linux-gnu make cmake binutils openjdk-17-jdk-headless help2man python3-venv)
tests=OFF
if [[ "$what" == test || "$what" == bench ]]; then
  tests=ON
  packages+=(libgtest-dev libbenchmark-dev junit5 locales strace)
fi
if [[ "$what" == deb ]]; then
  packages+=(debhelper dpkg-dev)
fi
if [[ "$what" == test ]]; then
  packages+=(valgrind clang-tidy clang-format cppcheck maven libmaven-compiler-plugin-java
    libmaven-resources-plugin-java libmaven-jar-plugin-java libmaven-clean-plugin-java libplexus-utils2-java
    libsurefire-java python3 runc
    busybox-static
    mmdebstrap qemu-user-static unzip podman systemd libfuse3-dev fuse3 pkg-config
    slurmctld slurmd slurm-client munge musl musl-tools prometheus prometheus-node-exporter man-db python3-venv
    debhelper lintian dpkg-dev)
fi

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
  # Another apt (unattended-upgrades on a new machine) may hold the lock: wait
  # for it, up to five minutes, rather than fail at once.
  lock=(-o DPkg::Lock::Timeout=300)
  if fuser /var/lib/dpkg/lock-frontend /var/lib/apt/lists/lock >/dev/null 2>&1; then
    echo "build.sh: another apt holds its lock; waiting for it (at most 5 minutes)"
  fi
  apt-get "${lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# configure_and_build DIR [CMAKE OPTION...]: configure's notes, then one line
# per step of the build ("[ 42%] Building ..."); errors come through in full.
configure_and_build() {
  local dir=$1
  shift
  echo "build.sh: configuring $dir"
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" "$@" ${CMAKE_ARGS:-} | { grep -v -E '^-- (Detecting|Check for working|Looking for|Performing Test|Found|Configuring done|Generating done|Build files have)' || true; }
  echo "build.sh: building $dir on $(nproc) cores"
  cmake --build "$dir" -j "$(nproc)" | { grep --line-buffered -E '^\[ *[0-9]+%\] [A-Z]' || true; }
}

# skipped LOG_DIR CTEST_OUTPUT: each skipped test's name and its reason: a
# test that ctest's summary names as not run (Skipped) with the last line it
# printed, and the assumption a JUnit test gave up on inside a suite (which
# the suite itself passes).
skipped() {
  awk '
    FNR == NR {
      if ($0 ~ /^\t *[0-9]+ - .* \((Skipped|Not Run)\)$/) {
        name = $0; sub(/^\t *[0-9]+ - /, "", name); sub(/ \([A-Za-z ]+\)$/, "", name); skip[name] = 1
      }
      next
    }
    /^[0-9]+\/[0-9]+ Test: / { name = $3 }
    /^Output:$/ { getline; reading = 1; reason = ""; next }
    /^<end of output>$/ {
      reading = 0
      if (name in skip) { printf "  %s: %s\n", name, reason; delete skip[name] }
    }
    reading && /■ Assumption failed: / {
      test = $0; sub(/ ■ Assumption failed: .*/, "", test); sub(/^[^A-Za-z]*/, "", test)
      why = $0; sub(/.*■ Assumption failed: /, "", why)
      printf "  %s, %s: %s\n", name, test, why
    }
    reading && NF { reason = $0 }
    END { for (name in skip) printf "  %s: (no output)\n", name }
  ' "$2" "$1/Testing/Temporary/LastTest.log"
}

# run_tests DIR: ctest in DIR; names the skipped tests, and under CI as root
# fails on any.
run_tests() {
  local status=0 skips output
  output=$(mktemp)
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$(nproc)" 2>&1 | tee "$output" || status=$?
  skips=$(skipped "$1" "$output")
  rm -f "$output"
  if [[ -n $skips ]]; then
    echo "build.sh: skipped in $1, with the reason each gave:" >&2
    echo "$skips" >&2
    if ((status == 0 && EUID == 0)) && [[ ${CI:-} == true ]]; then
      echo "build.sh: under CI as root every test must run" >&2
      status=1
    fi
  fi
  return "$status"
}

if [[ $what == deb ]]; then
  # dpkg-buildpackage writes beside the tree it builds: a clean copy of this
  # one, in BUILD_DIR/deb, so that the packages land there.
  rm -rf "$build_dir/deb"
  mkdir -p "$build_dir/deb/src"
  tar --exclude="./$build_dir" --exclude=./build --exclude='./build-*' --exclude=./.git --exclude='./obj-*' -cf - . |
    tar -xf - -C "$build_dir/deb/src"
  (cd "$build_dir/deb/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -b -us -uc)
  rm -rf "$build_dir/deb/src"
  ls "$build_dir"/deb/*.deb
  exit 0
fi

# The jar's musl copies are built by zig's C++ toolchain: ziglang from PyPI,
# pinned by hash, in a virtual environment of the tests' root-only cache (or the zig
# command QUELTROCM_ZIG names). Where it cannot be had, the jar carries the
# glibc copies alone, and says so.
zig=()
if [[ -n ${QUELTROCM_ZIG:-} ]]; then
  zig=("-DQUELTROCM_ZIG=$QUELTROCM_ZIG")
elif ((EUID == 0)); then
  # shellcheck source=tests/debian_root.sh
  . tests/debian_root.sh
  if cache=$(test_cache); then
    # Installed by the hashes the requirements pin, and again when those change.
    venv=$cache/ziglang-0.13.0 requirements=tools/requirements/ziglang.txt
    pinned=$(sha256sum <"$requirements" | cut -d' ' -f1)
    if [[ $(cat "$venv/.complete" 2>/dev/null) != "$pinned" ]]; then
      rm -rf "$venv"
      if /usr/bin/python3 -m venv "$venv" && "$venv/bin/pip" install --quiet --require-hashes -r "$requirements"; then
        echo "$pinned" >"$venv/.complete"
      else
        rm -rf "$venv"
        echo "build.sh: ziglang 0.13.0 cannot be installed from PyPI: the jar carries no musl copies" >&2
      fi
    fi
    [[ $(cat "$venv/.complete" 2>/dev/null) == "$pinned" ]] && zig=("-DQUELTROCM_ZIG=$venv/bin/python;-m;ziglang")
  fi
fi

configure_and_build "$build_dir" -DQUELTROCM_BUILD_TESTS="$tests" "${zig[@]}"

case "$what" in
  build) ;;
  probe)
    status=0
    java -jar "$build_dir/queltrocm.jar" || status=$?
    # 0 and 1 are answers (some GPU, or none and why); anything else is a failure.
    if ((status > 1)); then
      echo "build.sh: the probe failed with exit status $status" >&2
      exit "$status"
    fi
    if ((status == 1)); then
      echo
      if ((EUID == 0)); then
        echo "=== This host shows no GPU (the problems above say why). What follows is a SIMULATED host,"
        echo "=== hosts/three-gpus.host, built by queltrocm-simhost in a private mount namespace:"
        echo
        "$build_dir/queltrocm-simhost" run hosts/three-gpus.host java -jar "$build_dir/queltrocm.jar" || true
      else
        echo "build.sh: this host shows no GPU; as root, this command also shows the report on a simulated host"
      fi
    fi
    echo
    echo "Next: $build_dir/queltrocm --help, then --rules=oci for device rules or --cdi for a CDI file (README.md)"
    exit 0
    ;;
  test)
    status=0
    run_tests "$build_dir" || status=1
    echo "build.sh: the C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer"
    configure_and_build "$build_dir-sanitize" -DQUELTROCM_BUILD_TESTS=ON -DQUELTROCM_SANITIZE=ON
    run_tests "$build_dir-sanitize" || status=1
    exit "$status"
    ;;
  bench)
    bench/run.sh "$build_dir" | tee "$build_dir/benchmarks.md"
    ;;
esac
