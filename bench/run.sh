#!/usr/bin/env bash
# Runs every benchmark on simulated hosts with 1, 8, 64 and 256 GPUs and
# prints the results as Markdown:  bench/run.sh BUILD_DIR [--smoke]
# --smoke runs each part briefly, to show that it works; its figures mean
# nothing. Needs root (simulated hosts) and strace.
set -euo pipefail
build=$(cd "$1" && pwd)
smoke=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
simhost=$build/queltrocm-simhost
java=${JAVA:-java}

if ((EUID != 0)); then
  echo "bench/run.sh: needs root to make simulated hosts" >&2
  exit 77
fi
command -v strace >/dev/null || { echo "bench/run.sh: strace is not installed" >&2; exit 77; }

# The largest hosts here hold far more files than the default bound of a tmpfs.
export QUELTROCM_SIMHOST_SIZE=${QUELTROCM_SIMHOST_SIZE:-4g}
hosts=$build/bench-hosts
mkdir -p "$hosts"
sizes=(1 8 64 256)
for n in "${sizes[@]}"; do
  {
    echo "node /dev/kfd 511:0"
    for ((i = 0; i < n; i++)); do
      address=$(printf '0000:%02x:%02x.0' $((i / 32 + 1)) $((i % 32)))
      echo "gpu $address card$i renderD$((128 + i))"
      echo "node /dev/dri/card$i 226:$i"
      echo "node /dev/dri/renderD$((128 + i)) 226:$((128 + i))"
    done
  } >"$hosts/gpus-$n.host"
done
empty=$hosts/empty.host
: >"$empty"

jvm_options=("$java" -Xms256m -Xmx256m -XX:+AlwaysPreTouch -Xcheck:jni --enable-native-access=ALL-UNNAMED)
main=(-cp "$build/queltrocm.jar:$build/queltrocm-bench.jar" io.quelt.management.amd.bench.Benchmark)
jvm=("${jvm_options[@]}" "-Dio.quelt.management.amd.library=$build/libqueltrocm.so" "${main[@]}")

echo "## Time per call"
echo
echo "Median of alternating batches in one JVM; the Java peer's answers are checked to equal the native's first."
for way in installed jar; do
  echo
  if [[ $way == installed ]]; then
    echo "The installed lib/libqueltrocm.so (shared libstdc++):"
    run=("${jvm[@]}")
  else
    echo "The copy in queltrocm.jar (libstdc++ linked in, glibc 2.17 symbols), loaded from the jar:"
    run=("${jvm_options[@]}" -Djava.library.path=/nonexistent "${main[@]}")
  fi
  echo
  # shellcheck disable=SC2046
  "$simhost" run "$empty" "${run[@]}" $smoke "$simhost" $(for n in "${sizes[@]}"; do echo "$hosts/gpus-$n.host"; done)
done

echo
echo "## Loading the library"
echo
runs=$([[ -n $smoke ]] && echo 2 || echo 25)
echo "Time to initialize AMDManagementLibrary in a fresh JVM, $runs JVMs each way, run alternately: the copy in"
echo "queltrocm.jar, extracted into java.io.tmpdir, checked, loaded and deleted; against the thin jar and"
echo "System.loadLibrary from java.library.path."
echo
# load_time JAR OPTION: microseconds for one JVM
load_time() {
  "$java" --enable-native-access=ALL-UNNAMED "$2" -cp "$1:$build/queltrocm-bench.jar" \
    io.quelt.management.amd.bench.LoadTime
}
# QUELTROCM_BASELINE_JAR names an earlier release's jar to compare with.
baseline=${QUELTROCM_BASELINE_JAR:-}
bundled=() library_path=() earlier=()
for ((i = 0; i < runs; i++)); do
  bundled+=("$(load_time "$build/queltrocm.jar" -Djava.library.path=/nonexistent)")
  library_path+=("$(load_time "$build/queltrocm-thin.jar" "-Djava.library.path=$build")")
  if [[ -n $baseline ]]; then
    earlier+=("$(load_time "$baseline" -Djava.library.path=/nonexistent)")
  fi
done
# stats VALUE...: "median | min | max"
stats() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "%d | %d | %d", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
echo "| way | median µs | min µs | max µs |"
echo "|---|---:|---:|---:|"
echo "| the copy in the jar, extracted | $(stats "${bundled[@]}") |"
echo "| java.library.path, thin jar | $(stats "${library_path[@]}") |"
if [[ -n $baseline ]]; then
  echo "| the copy in $baseline | $(stats "${earlier[@]}") |"
fi
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo
echo "The copy in the jar costs $(awk -v a="$(median "${bundled[@]}")" -v b="$(median "${library_path[@]}")" \
  'BEGIN { printf "%.2f", a / b }') times the thin jar's, median against median (the aim: at most 2)."

echo
echo "## Partitions"
echo
echo "\`HostTopology.examine()\` on the 8-GPU MI300X host in CPX mode (64 compute partitions: 8 GPUs, 56"
echo "partition devices, 66 KFD nodes) against a host of 64 GPUs without partitions (as many render nodes),"
echo "in one JVM, the two hosts made in turns:"
echo
"$simhost" run "$empty" "${jvm[@]}" --partitions $smoke "$simhost" "$here/../hosts/mi300x-cpx.host" \
  "$hosts/gpus-64.host"
echo
echo "Whole processes on the 63-partition host (\`hosts/mi300x-cpx-63.host\`): \`queltrocm --json\` against"
echo "\`queltrocm --choose=8\`, $runs JVMs each, in turns (both read every link of the KFD topology):"
echo
# shellcheck disable=SC2016
"$simhost" run "$here/../hosts/mi300x-cpx-63.host" bash -c '
  json=() choose=()
  for ((i = 0; i < $1; i++)); do
    start=$(date +%s%N); "$2" -jar "$3" --json >/dev/null; middle=$(date +%s%N)
    "$2" -jar "$3" --choose=8 >/dev/null; end=$(date +%s%N)
    json+=($(((middle - start) / 1000000))) choose+=($(((end - middle) / 1000000)))
  done
  median() { printf "%s\n" "$@" | sort -n | awk "{ v[NR] = \$1 } END { print v[int((NR + 1) / 2)] }"; }
  a=$(median "${json[@]}") b=$(median "${choose[@]}")
  echo "| run | median ms |"
  echo "|---|---:|"
  echo "| --json | $a |"
  echo "| --choose=8 | $b |"
  echo
  awk -v a="$a" -v b="$b" "BEGIN { printf \"--choose=8 costs %.2f times --json (the aim: at most 1.5).\n\", b / a }"
' bash "$runs" "$java" "$build/queltrocm.jar"

echo
echo "What one \`--json\` opens on the CPX host (tests/opens_once.sh):"
echo
"$simhost" run "$here/../hosts/mi300x-cpx.host" "$here/../tests/opens_once.sh" "$java" "$build/queltrocm.jar" |
  sed 's/^/    /'

echo
echo "## The command against its limit"
echo
limit_runs=$([[ -n $smoke ]] && echo 1 || echo 21)
scratch=$(mktemp -d)
chmod 0755 "$scratch"
# The command as users run it: installed, with its archive made where its jar lies.
cmake --install "$build" --prefix "$scratch/install" >/dev/null
command=$scratch/install/bin/queltrocm
# The launcher's own flags for the JVM, which the empty JVM is started with too.
flags=$(sed -n 's/^exec "$java" \(.*\) $heap .*/\1/p' "$command")
[[ -n $flags ]] || { echo "bench/run.sh: no JVM flags found in $command" >&2; exit 1; }
cores=$(nproc)
echo "Whole processes, $limit_runs each, in turns: the installed bin/queltrocm against an empty JVM started with"
echo "the launcher's flags ($flags) followed by a C program"
echo "that opens, reads, lists, stats and reads as links once each the host's paths that the command did, as"
echo "strace saw them, less those an empty JVM touches itself (bench/limit.sh, bench/c_reader.c). On all"
echo "$cores cores, and on two (\`taskset -c 0,1\`, the command and the reference alike). The aim: at most 1.5."
echo
mkdir "$scratch/empty"
printf 'public class Empty { public static void main(String[] args) {} }\n' >"$scratch/Empty.java"
"${JAVAC:-javac}" -d "$scratch/empty" "$scratch/Empty.java"
reader=$build/bench/queltrocm_c_reader
# The largest node there is; in a smoke run, a small one.
large=$([[ -n $smoke ]] && echo 4 || echo 32)
"$here/cpx_host.sh" "$large" >"$hosts/cpx-$large.host"
echo "| host | arguments | paths | cores | command ms | empty JVM + C reader ms | ratio |"
echo "|---|---|---:|---|---:|---:|---:|"
# limit HOST NAME CPUS ARGUMENTS...: one row
limit() {
  local host=$1 name=$2 cpus=$3
  shift 3
  "$simhost" run "$host" "$here/limit.sh" "$java" "$flags" "$scratch/empty" "$reader" "$limit_runs" "$cpus" \
    "$command" "$@" | awk -v host="$name" -v cores="$([[ $cpus == all ]] && echo "all $cores" || echo 2)" \
    -F'|' '{ printf "| %s |%s|%s| %s |%s|%s|%s|\n", host, $2, $3, cores, $4, $5, $6 }'
}
for cpus in all 0,1; do
  for arguments in "" --json --topology --list --cdi --gres --choose=8 --health --metrics --spark; do
    # shellcheck disable=SC2086
    limit "$here/../hosts/mi300x-cpx.host" mi300x-cpx "$cpus" $arguments
  done
  limit "$hosts/cpx-$large.host" "$large GPUs in CPX" "$cpus" --choose=8
done

echo
echo "## The watch while the host is still"
echo
seconds=$([[ -n $smoke ]] && echo 2 || echo 60)
settle=$([[ -n $smoke ]] && echo 2 || echo 5)
# The unit's own options for the JVM.
watch_options=$(sed -n 's/^Environment="QUELTROCM_JAVA_OPTIONS=\(.*\)"$/\1/p' "$here/../tools/launcher/queltrocm-cdi.service.in")
echo "\`queltrocm --cdi --output=FILE --watch\` on the CPX host with the unit's options ($watch_options), measured"
echo "over $seconds s after a start of $settle s, while nothing changes:"
echo
# shellcheck disable=SC2016
"$simhost" run "$here/../hosts/mi300x-cpx.host" bash -c '
  QUELTROCM_JAVA_OPTIONS=$3 "$1" --cdi --output="$4/cdi/amd.json" --watch 2>/dev/null &
  pid=$!
  sleep "$5"
  ticks() { awk "{ print \$14 + \$15 }" "/proc/$pid/stat"; }
  rss() { awk "/^VmRSS:/ { print \$2 }" "/proc/$pid/status"; }
  t0=$(ticks) r0=$(rss)
  sleep "$2"
  t1=$(ticks) r1=$(rss)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "| seconds | CPU, % of a core | VmRSS at the start | VmRSS at the end |"
  echo "|---:|---:|---:|---:|"
  awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" -v s="$2" -v r0="$r0" -v r1="$r1" \
    "BEGIN { printf \"| %d | %.2f | %d kB | %d kB |\n\", s, 100 * (b - a) / hz / s, r0, r1 }"
' bash "$build/queltrocm" "$seconds" "$watch_options" "$scratch" "$settle"
echo
echo "The aim: under 1 % of a core, and a heap that does not grow (the unit caps it)."

echo
echo "## The watch under a flood, and over many changes, as a user starts it"
echo
flood=$([[ -n $smoke ]] && echo 3 || echo 30)
changes=$([[ -n $smoke ]] && echo 60 || echo 500)
echo "\`queltrocm --cdi --output=FILE --watch\` on three-gpus started by hand, with no options of its own. First,"
echo "$flood s of a loop of \`touch /dev/null /dev/dri/renderD129\` (what any user, or a render-group user, may"
echo "do), then a GPU's render node removed under it: the watch's CPU over the flood, and how long the file took"
echo "to follow. Then $changes changes (the node removed and made again), each waited for in the file: resident"
echo "memory, threads and open files after the first 50 and after all. Last, its CPU while nothing changes."
echo
# shellcheck disable=SC2016
"$simhost" run "$here/../hosts/three-gpus.host" bash -c '
  set -u
  launcher=$1 simhost=$2 flood=$3 changes=$4 scratch=$5 idle=$6
  file=$scratch/flood/amd.json
  unset QUELTROCM_JAVA_OPTIONS
  "$launcher" --cdi --output="$file" --watch 2>/dev/null &
  pid=$!
  # until GREP: the file holds (or, with !, lacks) renderD130, within 20 s.
  until_file() {
    local i
    for ((i = 0; i < 400; i++)); do
      if [[ $1 == "!" ]]; then grep -q renderD130 "$file" 2>/dev/null || return 0
      else grep -q renderD130 "$file" 2>/dev/null && return 0; fi
      sleep 0.05
    done
    echo "the file did not follow within 20 s" >&2
    return 1
  }
  until_file have
  ticks() { awk "{ print \$14 + \$15 }" "/proc/$pid/stat"; }
  state() {
    printf "%d kB | %d | %d" "$(awk "/^VmRSS:/ { print \$2 }" "/proc/$pid/status")" \
      "$(awk "/^Threads:/ { print \$2 }" "/proc/$pid/status")" "$(ls "/proc/$pid/fd" | wc -l)"
  }
  t0=$(ticks)
  end=$((SECONDS + flood))
  while ((SECONDS < end)); do touch /dev/null /dev/dri/renderD129; done
  t1=$(ticks)
  start=$(date +%s%N)
  printf "remove /dev/dri/renderD130\n" | "$simhost" add -
  until_file "!"
  followed=$((($(date +%s%N) - start) / 1000000))
  echo "| flood, s | watch CPU, % of a core | the file followed after |"
  echo "|---:|---:|---:|"
  awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" -v s="$flood" -v ms="$followed" \
    "BEGIN { printf \"| %d | %.2f | %d ms |\n\", s, 100 * (b - a) / hz / s, ms }"
  echo
  echo "| after changes | VmRSS | threads | open files |"
  echo "|---:|---:|---:|---:|"
  for ((i = 1; i <= changes; i++)); do
    if ((i % 2)); then
      printf "node /dev/dri/renderD130 226:130\n" | "$simhost" add -
      until_file have
    else
      printf "remove /dev/dri/renderD130\n" | "$simhost" add -
      until_file "!"
    fi
    ((i == 50 || i == changes)) && echo "| $i | $(state) |"
  done
  # Then still: its CPU while nothing changes, after its workers went idle.
  sleep "$((idle / 4))"
  t0=$(ticks)
  sleep "$idle"
  t1=$(ticks)
  echo
  echo "| still, s | watch CPU, % of a core |"
  echo "|---:|---:|"
  awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" -v s="$idle" \
    "BEGIN { printf \"| %d | %.2f |\n\", s, 100 * (b - a) / hz / s }"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
' bash "$build/queltrocm" "$simhost" "$flood" "$changes" "$scratch" "$([[ -n $smoke ]] && echo 4 || echo 60)"
echo
echo "The aims: the flood costs a few percent of a core at most and delays no change past 2 s; memory within"
echo "8 MB, and threads and open files the same, between 50 changes and the last; still, under 0.5 % of a core."

echo
echo "## --choose at the sizes of a node"
echo
echo "\`HostTopology.choose(8)\` in one JVM on hosts of N MI300X in CPX mode, 8 partitions each, all linked"
echo "(bench/cpx_host.sh): the first call reads the links, the median of the next is the choice itself."
echo
choose_sizes=$([[ -n $smoke ]] && echo "4 8" || echo "4 8 16 32")
for n in $choose_sizes; do
  [[ -f $hosts/cpx-$n.host ]] || "$here/cpx_host.sh" "$n" >"$hosts/cpx-$n.host"
done
# shellcheck disable=SC2046,SC2086
"$simhost" run "$empty" "${jvm[@]}" --choose $smoke "$simhost" 8 $(for n in $choose_sizes; do echo "$hosts/cpx-$n.host"; done)
echo
echo "The aim: exact, and well under a second at every size."
rm -rf "$scratch"

echo
echo "## The diagnosis where every drm directory is denied"
echo
echo "Whole \`queltrocm --json\` as uid 65534 on hosts whose every GPU's drm directory is root's alone (one"
echo "permission problem each): the cost must grow with the GPUs, not with their square."
echo
echo "| GPUs | ms |"
echo "|---:|---:|"
# The jar where uid 65534 can read it: the build may lie in a private directory.
staged=$(mktemp -d)
chmod 0755 "$staged"
install -m 0644 "$build/queltrocm.jar" "$staged/queltrocm.jar"
for n in $([[ -n $smoke ]] && echo 100 400 || echo 10000 40000); do
  # shellcheck disable=SC2016
  "$simhost" run "$empty" bash -c '
    printf "driver\n" | "$0" add -
    driver=/sys/module/amdgpu/drivers/pci:amdgpu
    for ((i = 0; i < $1; i++)); do
      printf -v address "0000:%02x:%02x.%x" $((i >> 8)) $(((i >> 3) & 31)) $((i & 7))
      mkdir -p "$driver/$address" && mkdir -m 0700 "$driver/$address/drm"
    done
    start=$(date +%s%N)
    setpriv --reuid=65534 --regid=65534 --clear-groups "$2" -XX:-UsePerfData -Djava.io.tmpdir=/tmp \
      -jar "$3" --json >/dev/null 2>&1
    echo "| $1 | $((($(date +%s%N) - start) / 1000000)) |"' "$simhost" "$n" "$(command -v "$java")" "$staged/queltrocm.jar"
done
rm -rf "$staged"

echo
echo "## System calls per call of queryAvailableDevices(-1)"
calls=$([[ -n $smoke ]] && echo 10 || echo 1000)
# count MODE HOST CALLS: "syscall count" lines, from strace -c
count() {
  local out
  out=$(mktemp)
  "$simhost" run "$2" strace -c -o "$out" "$build/bench/queltrocm_syscalls" "$1" "$3"
  awk 'NF >= 5 && $1 ~ /^[0-9.]+$/ && $NF != "total" { print $NF, $4 }' "$out"
  rm -f "$out"
}
# per_call MODE HOST: "syscall calls-per-call" lines, the start-up subtracted
per_call() {
  join -a 1 -e 0 -o 0,1.2,2.2 <(count "$1" "$2" "$calls" | sort) <(count "$1" "$2" 0 | sort) |
    awk -v n="$calls" '{ d = ($2 - $3) / n; if (d != 0) printf "%s %g\n", $1, d }'
}
for n in 8 64; do
  echo
  echo "$n GPUs:"
  echo
  echo "| system call | libqueltrocm | floor (the expansions and one stat per node) |"
  echo "|---|---:|---:|"
  join -a 1 -a 2 -e 0 -o 0,1.2,2.2 <(per_call native "$hosts/gpus-$n.host" | sort) \
    <(per_call floor "$hosts/gpus-$n.host" | sort) |
    awk '{ printf "| `%s` | %s | %s |\n", $1, $2, $3; a += $2; b += $3 } END { printf "| all | %g | %g |\n", a, b }'
done

echo
echo "## Memory"
echo
echo "Resident size of the JVM (fixed 256 MiB heap, pre-touched) after calls of queryAvailableDevices(-1) on 8 GPUs:"
echo
echo "| calls | VmRSS |"
echo "|---:|---:|"
"$simhost" run "$empty" "${jvm[@]}" --memory "$simhost" "$hosts/gpus-8.host" \
  "$([[ -n $smoke ]] && echo 20000 || echo 1000000)"

echo
echo "## C++ alone (Google Benchmark)"
echo
echo '```'
# shellcheck disable=SC2046
"$simhost" run "$empty" "$build/bench/queltrocm_glob_benchmark" \
  --benchmark_min_time="$([[ -n $smoke ]] && echo 0.001 || echo 0.5)" \
  $(for n in "${sizes[@]}"; do echo "$hosts/gpus-$n.host"; done) 2>&1
echo '```'

echo
echo "## A staged install"
echo
echo "\`bin/queltrocm --version\`, whole processes in turns: installed under its prefix, against installed with"
echo "DESTDIR and moved into place (as a package build does; its first run makes the archive anew), that one"
echo "without the build's class list, and with its stale archive forced on the JVM, as the command passed"
echo "it before 0.8.0:"
echo
"$here/staged_install.sh" "$build" "$([[ -n $smoke ]] && echo 2 || echo 25)"
