#!/usr/bin/env bash
# One look at the host opens each file it reads once: the probe's --json
# (one examine()) under strace, on a simulated host. Files of the host are
# those below the paths the library and the diagnosis read; the JVM's own
# (/sys/fs/cgroup, /sys/devices/system) are not counted. The natives' glob
# opens directories with O_DIRECTORY (glibc's opendir) and lists the
# driver's directories afresh on each call, by design; the JVM opens files
# and the directories it lists without it, and each of those must be opened
# once.
#   tests/opens_once.sh JAVA JAR
set -euo pipefail
java=$1 jar=$2
command -v strace >/dev/null || { echo "strace is not installed (Debian: strace)"; exit 77; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
strace -f -qq -e trace=open,openat -e status=successful -o "$log" "$java" -jar "$jar" --json >/dev/null
# PID openat(AT_FDCWD, "PATH", FLAGS) = FD, unfinished calls resumed or not.
python3 - "$log" <<'PY'
import collections, re, sys
host = ("/sys/module/", "/sys/bus/", "/sys/class/", "/sys/devices/pci", "/sys/devices/platform/",
        "/sys/devices/virtual/kfd/", "/dev/dri/", "/dev/kfd", "/proc/devices")
files, dirs = collections.Counter(), collections.Counter()
for line in open(sys.argv[1]):
    m = re.search(r'open(?:at)?\((?:[A-Z_]+|\d+), "([^"]+)", ([A-Z_|]+)', line)
    if not m or not m.group(1).startswith(host):
        continue
    (dirs if "O_DIRECTORY" in m.group(2) else files)[m.group(1)] += 1
again = {p: n for p, n in files.items() if n > 1}
print(f"the diagnosis opened {len(files)} files and directories of the host in {sum(files.values())} opens;"
      f" the natives' globs listed {len(dirs)} directories in {sum(dirs.values())} listings")
if not files:
    sys.exit("no file of the host was opened: the trace caught nothing")
if again:
    sys.exit(f"opened more than once: {again}")
print("each file opened once")
PY
