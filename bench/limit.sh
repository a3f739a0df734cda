#!/usr/bin/env bash
# The probe against the limit, whole process against whole processes: one
# run of COMMAND under strace gives the host's paths it opened, listed and
# stat'ed; then, RUNS times in turns, COMMAND, and an empty JVM (JAVA, no
# options) followed by the C reader of exactly those paths, once each.
# Prints one Markdown row: COMMAND's arguments after the first, the paths,
# the medians and their ratio. Run it inside a simulated host.
#   bench/limit.sh JAVA EMPTY_CLASSPATH C_READER RUNS COMMAND [ARG...]
set -euo pipefail
java=$1 empty=$2 reader=$3 runs=$4
shift 4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
strace -f -qq -e trace=open,openat,stat,lstat,newfstatat,statx -e status=successful -o "$scratch/trace" \
  "$@" >/dev/null 2>&1 || true
# The host's files (not the JVM's own), each once: r read, l listed, s stat'ed.
python3 - "$scratch/trace" >"$scratch/list" <<'PY'
import re, sys
host = ("/sys/module/", "/sys/bus/", "/sys/class/", "/sys/devices/pci", "/sys/devices/platform",
        "/sys/devices/virtual/kfd/", "/dev/dri", "/dev/kfd", "/proc/devices")
seen = set()
for line in open(sys.argv[1]):
    m = re.search(r'(open|openat|stat|lstat|newfstatat|statx)\((?:[A-Z_]+, |\d+, )?"([^"]+)"(?:, ([A-Z_|]+))?', line)
    if not m or not m.group(2).startswith(host):
        continue
    call, path, flags = m.group(1), m.group(2), m.group(3) or ""
    kind = ("l" if "O_DIRECTORY" in flags else "r") if call.startswith("open") else "s"
    if (kind, path) not in seen:
        seen.add((kind, path))
        print(kind, path)
PY
paths=$(wc -l <"$scratch/list")
probe=() limit=()
ms() { echo $((($2 - $1) / 1000000)); }
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  middle=$(date +%s%N)
  "$java" -XX:TieredStopAtLevel=1 -XX:-UsePerfData -cp "$empty" Empty
  "$reader" "$scratch/list" >/dev/null
  end=$(date +%s%N)
  probe+=("$(ms "$start" "$middle")") limit+=("$(ms "$middle" "$end")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
a=$(median "${probe[@]}") b=$(median "${limit[@]}")
shift
awk -v args="${*:-(none)}" -v paths="$paths" -v a="$a" -v b="$b" \
  'BEGIN { printf "| `%s` | %d | %d | %d | %.2f |\n", args, paths, a, b, a / b }'
