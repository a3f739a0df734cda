#!/usr/bin/env bash
# Each copy of the library in the jar: built for its machine, checked by the
# CRC-32 beside it; a glibc copy needing at most GLIBC_2.17 and no libstdc++
# and exporting exactly the interface, a musl copy needing musl's libc.so
# alone, no symbol versions, and exporting the natives.
#   tests/check_bundled.sh JAR EXPORTS PLATFORM...
set -euo pipefail
jar=$1 exports=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
unzip -q "$jar" 'META-INF/native/*' -d "$scratch"
carried=$(cd "$scratch/META-INF/native" && ls | sort | xargs)
[[ $carried == "$(printf '%s\n' "$@" | sort | xargs)" ]] || fail "the jar carries '$carried', not '$*'"
for platform in "$@"; do
  copy=$scratch/META-INF/native/$platform/libqueltrocm.so
  [[ -f $copy ]] || { fail "$platform: no copy"; continue; }
  case $platform in
    linux-x86_64*) machine='Advanced Micro Devices X86-64' ;;
    linux-aarch64*) machine=AArch64 ;;
    *) machine=unknown ;;
  esac
  readelf -h "$copy" | grep -q "Machine: *$machine\$" || fail "$platform: machine is not $machine"
  [[ $(python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "$copy") == "$(cat "$copy.crc32")" ]] ||
    fail "$platform: checksum differs"
  actual=$(readelf -W --dyn-syms "$copy" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { sub(/@.*/, "", $8); print $8 }' | sort)
  if [[ $platform == *-musl ]]; then
    # Nothing of glibc's: musl's libc.so alone, and no symbol versions (musl has none).
    needed=$(readelf -d "$copy" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs)
    [[ $needed == libc.so ]] || fail "$platform: needs $needed, not libc.so alone"
    if readelf -V "$copy" | grep -q 'Version needs section'; then
      fail "$platform: needs versioned symbols: $(readelf -V "$copy" | grep -o 'Name: [^ ]*' | sort -u | xargs)"
    fi
    # The natives alone: the C++ functions' names are libstdc++'s.
    [[ $actual == "$(grep '^Java_' "$exports" | sort)" ]] || fail "$platform: exports differ: $(echo $actual)"
    echo "$platform: $machine, needs $needed, no symbol versions, $(wc -l <<<"$actual") exports"
    continue
  fi
  highest=$(readelf -W --dyn-syms "$copy" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
  [[ $(printf '%s\n2.17\n' "$highest" | sort -V | tail -1) == 2.17 ]] ||
    fail "$platform: needs GLIBC_$highest, more than GLIBC_2.17"
  if readelf -W --dyn-syms "$copy" | grep -Eq 'GLIBCXX_|CXXABI_'; then
    fail "$platform: needs symbols of libstdc++"
  fi
  needed=$(readelf -d "$copy" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs)
  [[ $needed != *libstdc++* ]] || fail "$platform: needs $needed"
  # pthread_once's home before glibc 2.34.
  [[ " $needed " == *" libpthread.so.0 "* ]] || fail "$platform: does not name libpthread.so.0: $needed"
  # Defined global and weak dynamic symbols, against the export list.
  [[ $actual == "$(sort "$exports")" ]] || fail "$platform: exports differ: $(echo $actual)"
  echo "$platform: $machine, GLIBC_$highest at most, needs $needed, $(wc -l <<<"$actual") exports"
done
if ((failures)); then
  echo "$failures failures"
  exit 1
fi
echo "bundled copies ok: $*"
