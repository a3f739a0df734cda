#!/usr/bin/env bash
# The jar on Debian 11 (glibc 2.31), with Debian 11's own JDK 17, on a
# simulated three-GPU host: its answers are exact, and a copy built the way
# 0.2.0's was (the plain library, with the shared libstdc++) cannot load.
#
#   tests/debian11.sh SIMHOST HOST ARCH JAR THIN_JAR PLAIN_LIBRARY JAR_TOOL
#
# ARCH is amd64 or arm64; arm64 runs under qemu-aarch64-static, chrooted,
# with no binfmt_misc. The root file system is unpacked by mmdebstrap
# (no package scripts run) and cached as a tarball in
# QUELTROCM_TEST_CACHE (default /var/cache/queltrocm-tests), outside the
# source tree (tests/debian_root.sh); a second run takes seconds. Needs root.
set -euo pipefail

if [[ ${1:-} == --inside ]]; then
  # Inside the simulated host's mount namespace: unpack the root on a tmpfs
  # of this namespace (it goes when the namespace does), give it the host's
  # /dev and /sys, a fresh /proc and /tmp, and run the jars chrooted.
  shift
  tarball=$1 arch=$2 jar=$3 old_jar=$4 root=$5
  mkdir "$root"
  mount -t tmpfs -o size=1g queltrocm-debian11 "$root"
  tar -xf "$tarball" -C "$root"
  # shellcheck source=tests/debian_root.sh
  . "$(dirname "$0")/debian_root.sh"
  root_mounts "$root"
  cp "$jar" "$root/queltrocm.jar"
  cp "$old_jar" "$root/queltrocm-0.2.0-copy.jar"
  java=(/usr/lib/jvm/java-17-openjdk-$arch/bin/java)
  if [[ $arch == arm64 ]]; then
    cp /usr/bin/qemu-aarch64-static "$root/usr/bin/"
    java=(/usr/bin/qemu-aarch64-static "${java[@]}")
  fi
  status=0
  chroot "$root" "${java[@]}" -jar /queltrocm.jar --json >"$root/tmp/json" 2>"$root/tmp/json.err" || status=$?
  echo "--json: exit $status"
  cat "$root/tmp/json"
  echo "--json: standard error"
  cat "$root/tmp/json.err"
  status=0
  chroot "$root" "${java[@]}" -jar /queltrocm.jar --rules=cgroup --gpus=2 >"$root/tmp/rules" 2>&1 || status=$?
  echo "--rules=cgroup --gpus=2: exit $status"
  cat "$root/tmp/rules"
  # The copy names every library it needs: a program without libpthread
  # (before glibc 2.34, pthread_once lives there) still loads it.
  platform=linux-$([[ $arch == amd64 ]] && echo x86_64 || echo aarch64)
  unzip -p "$jar" "META-INF/native/$platform/libqueltrocm.so" >"$root/libqueltrocm.so"
  status=0
  if [[ $arch == arm64 ]]; then
    chroot "$root" /usr/bin/qemu-aarch64-static -E LD_PRELOAD=/libqueltrocm.so /bin/true >"$root/tmp/true" 2>&1 ||
      status=$?
  else
    chroot "$root" env LD_PRELOAD=/libqueltrocm.so /bin/true >"$root/tmp/true" 2>&1 || status=$?
  fi
  echo "the copy preloaded into /bin/true: exit $status"
  cat "$root/tmp/true"
  status=0
  chroot "$root" "${java[@]}" -Djava.library.path=/nonexistent -jar /queltrocm-0.2.0-copy.jar \
    >"$root/tmp/old" 2>&1 || status=$?
  echo "0.2.0's copy: exit $status"
  cat "$root/tmp/old"
  exit 0
fi

simhost=$1 host=$2 arch=$3 jar=$4 thin_jar=$5 plain=$6 jar_tool=$7
if ((EUID != 0)); then
  echo "needs root, to unpack a Debian root and chroot into it"
  exit 77
fi
for tool in mmdebstrap python3 unzip; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
case $arch in
  amd64) platform=linux-x86_64 ;;
  arm64)
    platform=linux-aarch64
    [[ -x /usr/bin/qemu-aarch64-static ]] || { echo "qemu-user-static is not installed"; exit 77; }
    ;;
  *) echo "no such architecture: $arch" >&2; exit 2 ;;
esac
if ! unzip -l "$jar" "META-INF/native/$platform/libqueltrocm.so" >/dev/null 2>&1; then
  echo "the jar carries no $platform copy (install the cross compiler and build again)"
  exit 77
fi

# shellcheck source=tests/debian_root.sh
. "$(dirname "$0")/debian_root.sh"
status=0
tarball=$(debian_root bullseye "$arch" jdk openjdk-17-jre-headless) || status=$?
if ((status != 0)); then
  exit "$status"
fi

scratch=$(mktemp -d)
# The root's mounts were in the host's namespace, gone with it.
trap 'rm -rf --one-file-system "$scratch"' EXIT
# The jar as 0.2.0 built it: its linux-x86_64 copy is the plain library.
mkdir -p "$scratch/stage/META-INF/native/linux-x86_64"
cp "$plain" "$scratch/stage/META-INF/native/linux-x86_64/libqueltrocm.so"
python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "$plain" \
  >"$scratch/stage/META-INF/native/linux-x86_64/libqueltrocm.so.crc32"
cp "$thin_jar" "$scratch/old.jar"
"$jar_tool" --update --file "$scratch/old.jar" -C "$scratch/stage" META-INF

output=$("$simhost" run "$host" "$0" --inside "$tarball" "$arch" "$jar" "$scratch/old.jar" "$scratch/root")
echo "$output"
failures=0
expect() {
  if ! grep -Eq -- "$1" <<<"$output"; then
    echo "FAIL: no match for /$1/"
    failures=$((failures + 1))
  fi
}
expect '^--json: exit 0$'
expect '^--rules=cgroup --gpus=2: exit 0$'
expect '^c 511:0 rw$'
expect '^c 226:1 rw$'
expect '^c 226:129 rw$'
expect '^0.2.0.s copy: exit 3$'
expect '^the copy preloaded into /bin/true: exit 0$'
if [[ $arch == amd64 ]]; then
  expect "version .GLIBC_2.33' not found"
else
  expect 'none for this host, which is linux-aarch64 with glibc|not in this jar'
fi
# The answers, read back with a real JSON parser.
json=$(sed -n '/^--json: exit/,/^--json: standard error/p' <<<"$output" | sed '1d;$d')
answers=$(python3 -c '
import json, sys
v = json.loads(sys.stdin.read())
print(v["mandatory"], "|", v["available"], "|", v["paired"], [g["listed"] for g in v["gpus"]], v["problems"])
' <<<"$json") || answers="unreadable JSON"
want='511:0  | 226:0&226:128 226:1&226:129 226:2&226:130  | True [True, True, True] []'
if [[ $answers != "$want" ]]; then
  echo "FAIL: the answers are '$answers', not '$want'"
  failures=$((failures + 1))
fi
if ((failures)); then
  echo "$failures failures"
  exit 1
fi
echo "Debian 11 $arch: the jar answers exactly"
