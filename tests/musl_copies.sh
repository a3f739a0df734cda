#!/usr/bin/env bash
# The jar's musl copies, loaded by musl programs as a JVM on Alpine would
# load them (dlopen, then each native through a JNIEnv of the program's
# own): on x86_64 a program built by Debian's musl-gcc, on aarch64 one built
# by the cross gcc against Debian's arm64 musl and run by qemu-aarch64-static
# with that musl's loader. On each simulated host, each answers exactly as
# the glibc copy does to a glibc build of the same program.
#   tests/musl_copies.sh SIMHOST JAR HOSTS_DIR JNI_INCLUDE...
set -euo pipefail
simhost=$1 jar=$2 hosts=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
((EUID == 0)) || { echo "needs root to make simulated hosts"; exit 77; }
unzip -l "$jar" 'META-INF/native/linux-x86_64-musl/*' >/dev/null 2>&1 ||
  { echo "the jar carries no musl copies: it was built without zig (QUELTROCM_ZIG; ./build.sh fetches it)"; exit 77; }
for tool in musl-gcc aarch64-linux-gnu-gcc qemu-aarch64-static; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian: musl-tools gcc-aarch64-linux-gnu qemu-user-static)"; exit 77; }
done
includes=()
for dir in "$@"; do includes+=("-I$dir"); done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && unzip -q "$jar" 'META-INF/native/*')
native=$scratch/META-INF/native
flags=(-std=c99 -Wall -Wextra -Werror "${includes[@]}" "$here/musl/natives.c")
gcc "${flags[@]}" -o "$scratch/natives-glibc" -ldl
musl-gcc "${flags[@]}" -o "$scratch/natives-musl"

# Debian 12's arm64 musl: its loader to run by, its headers and libraries to build with.
# shellcheck source=tests/debian_root.sh
. "$here/debian_root.sh"
status=0
tarball=$(debian_root bookworm arm64 musl musl musl-dev) || status=$?
((status == 0)) || exit "$status"
root=$scratch/arm64
mkdir "$root"
tar -xf "$tarball" -C "$root"
specs=$root/usr/lib/aarch64-linux-musl/musl-gcc.specs
# musl-gcc's own specs, its paths below the root; libc.so before libc.a, so that dlopen is there.
sed -e "s|/usr/include/aarch64-linux-musl|$root/usr/include/aarch64-linux-musl|g" \
  -e "s|-L/usr/lib/aarch64-linux-musl|-L$root/lib/aarch64-linux-musl -L$root/usr/lib/aarch64-linux-musl|" \
  -e "s| /usr/lib/aarch64-linux-musl/| $root/usr/lib/aarch64-linux-musl/|g" "$specs" >"$scratch/arm64.specs"
aarch64-linux-gnu-gcc -specs="$scratch/arm64.specs" "${flags[@]}" -o "$scratch/natives-musl-arm64"

failures=0
for host in three-gpus mixed-partitions missing-node none; do
  want=$("$simhost" run "$hosts/$host.host" "$scratch/natives-glibc" "$native/linux-x86_64/libqueltrocm.so")
  for run in "x86_64-musl:$scratch/natives-musl" "aarch64-musl:qemu-aarch64-static -L $root $scratch/natives-musl-arm64"; do
    platform=linux-${run%%:*}
    # shellcheck disable=SC2086 # the program's words
    got=$("$simhost" run "$hosts/$host.host" ${run#*:} "$native/$platform/libqueltrocm.so" 2>&1) || true
    if [[ $got != "$want" ]]; then
      echo "FAIL: the $platform copy on $host:"; diff <(echo "$want") <(echo "$got") || true
      failures=$((failures + 1))
    fi
  done
done
((failures == 0)) && echo "the musl copies answer as the glibc copy does"
