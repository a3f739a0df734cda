#!/usr/bin/env bash
# The probe against the limit, whole process against whole processes. One
# run of COMMAND under strace gives the host's paths it opened, listed,
# stat'ed and read as links, less those an empty JVM touches itself; then,
# RUNS times in turns, on the CPUs CPUS ("all", or a list for taskset),
# COMMAND, and an empty JVM (JAVA with JVM_FLAGS, the launcher's own)
# followed by the C reader of exactly those paths, once each. Prints one
# Markdown row: COMMAND's arguments after the first, the paths, the medians
# and their ratio. Run it inside a simulated host.
#   bench/limit.sh JAVA "JVM_FLAGS" EMPTY_CLASSPATH C_READER RUNS CPUS COMMAND [ARG...]
set -euo pipefail
java=$1 flags=$2 empty=$3 reader=$4 runs=$5 cpus=$6
shift 6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
calls=open,openat,stat,lstat,newfstatat,statx,readlink,readlinkat
# On every CPU: pinned to a few, a traced run can pass the probe's deadline and read less.
strace -f -qq -e trace=$calls -o "$scratch/trace" "$@" >/dev/null 2>&1 || true
# shellcheck disable=SC2086
strace -f -qq -e trace=$calls -o "$scratch/empty" "$java" $flags -cp "$empty" Empty
# The host's files, each once, failed or not (a failed open costs its walk):
# r read, l listed, s stat'ed, k read as a link; not those an empty JVM
# touches too (its own /proc/self, cgroups, CPUs).
python3 - "$scratch/trace" "$scratch/empty" >"$scratch/list" <<'PY'
import re, sys
call = re.compile(r'^(\d+) +(open|openat|stat|lstat|newfstatat|statx|readlink|readlinkat)\((?:[A-Z_]+, |\d+, )?"([^"]+)"(?:, ([A-Z_|]+))?')
def paths(name):
    found = []
    for line in open(name):
        m = call.match(line)
        if not m or not m.group(3).startswith(("/sys/", "/dev/", "/proc/")) and m.group(3) not in ("/proc", "/dev"):
            continue
        what, path, flags = m.group(2), m.group(3), m.group(4) or ""
        kind = ("l" if "O_DIRECTORY" in flags else "r") if what.startswith("open") else "k" if what.startswith("readlink") else "s"
        found.append((kind, path))
    return found
jvm = set(paths(sys.argv[2]))
seen = set()
for entry in paths(sys.argv[1]):
    if entry not in seen and entry not in jvm:
        seen.add(entry)
        print(*entry)
PY
paths=$(wc -l <"$scratch/list")
on=()
if [[ $cpus != all ]]; then on=(taskset -c "$cpus"); fi
probe=() limit=()
ms() { echo $((($2 - $1) / 1000000)); }
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  "${on[@]}" "$@" >/dev/null 2>&1 || true
  middle=$(date +%s%N)
  # shellcheck disable=SC2086
  "${on[@]}" "$java" $flags -cp "$empty" Empty
  "${on[@]}" "$reader" "$scratch/list" >/dev/null
  end=$(date +%s%N)
  probe+=("$(ms "$start" "$middle")") limit+=("$(ms "$middle" "$end")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
a=$(median "${probe[@]}") b=$(median "${limit[@]}")
shift
awk -v args="${*:-(none)}" -v paths="$paths" -v a="$a" -v b="$b" \
  'BEGIN { printf "| `%s` | %d | %d | %d | %.2f |\n", args, paths, a, b, a / b }'
