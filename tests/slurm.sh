#!/usr/bin/env bash
# Slurm places jobs on the compute devices of the gres.conf that
# queltrocm --gres writes, and its device cgroup gives each job exactly
# their card and render nodes. Real daemons: munged with a key of the
# run's own, one slurmctld and a slurmd per node, each slurmd in a
# simulated host of its own (slurmd -N NAME, as Debian's build allows),
# its gres.conf written by the probe before it starts, as the README's
# drop-in does. Debian 12's Slurm 22.05, or Debian 13's 24.11 unpacked
# into a root of its own and run there chrooted. The cases:
#   - on three-gpus, mixed-partitions and mi300x-cpx: gpu:1, gpu:2 and
#     each type get exactly their devices, as root and as nobody; jobs at
#     once never share one;
#   - two nodes with different layouts: srun -N2 gets one device on each;
#   - types that interleave in bus order, in two XGMI hives: slurmd -G
#     gives each device the links the file means, and gpu:2 gets two
#     devices the file links;
#   - a host that changes under --watch: after scontrol reconfigure, a
#     removed GPU is no longer given, and a GPU whose mode changed has its
#     new partitions denied to other jobs;
#   - the health check: an uncorrectable error injected into the node's
#     host drains it with the check's reason, and once it is cleared the
#     node is resumed; a node the operator drained stays drained.
# slurm.conf's and cgroup.conf's lines and the drop-in's command are the
# README's, as they stand, and the watch's command is the unit's; first,
# every example host's file is taken without a warning.
# Run inside a simulated host (whose mount namespace is private):
#   tests/slurm.sh debian|trixie JAVA JAR OPEN_NODES SIMHOST HOSTS_DIR README UNIT HEALTH_CHECK
set -euo pipefail
flavour=$1 java=$2 jar=$3 open_nodes=$4 simhost=$5 hosts=$6 readme=$7 unit=$8 health_check=$9
here=$(cd "$(dirname "$0")" && pwd)
((EUID == 0)) || { echo "needs root: Slurm's daemons run as root here"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }
# Slurm's cgroup/v2 plugin wants every process in cgroup2; this machine
# keeps its processes in the v1 hierarchies.
if [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]]; then
  echo "Slurm refuses cgroup2 alone on this machine (\"Hybrid mode is not supported\"): its processes still sit in the cgroup v1 hierarchies"
  exit 77
fi
[[ -d /sys/fs/cgroup/devices ]] || { echo "no cgroup v1 devices hierarchy at /sys/fs/cgroup/devices"; exit 77; }

# block MARK: the lines of the README's block after the comment "<!-- MARK:".
block() {
  awk -v mark="<!-- $1:" 'index($0, mark) == 1 { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}
readme_slurm=$(block slurm.conf) readme_cgroup=$(block cgroup.conf) readme_health=$(block "slurm.conf health")
drop_in=$(block "slurmd drop-in" | sed -n 's/^ExecStartPre=-\{0,1\}//p')
watch_command=$(sed -n 's/^ExecStart=//p' "$unit")
for what in readme_slurm readme_cgroup readme_health drop_in watch_command; do
  [[ -n ${!what} ]] || { echo "FAIL: no $what in $readme or $unit"; exit 1; }
done
# probe_words COMMAND FILE: COMMAND's words with the probe's own command for
# the installed one's and FILE for /etc/slurm/gres.conf.
probe_words() {
  local word words=()
  for word in $1; do
    case $word in
      */queltrocm) words+=("$java" -jar "$jar") ;;
      *=/etc/slurm/gres.conf) words+=("${word%%=*}=$2") ;;
      *) words+=("$word") ;;
    esac
  done
  printf '%s\n' "${words[@]}"
}

# The health check runs java in the Slurm root: the JDK, its settings and the jar are bound there.
java=$(readlink -f "$java")
java_dirs=$(dirname "$(dirname "$java")"):$(dirname "$jar")
[[ -d /etc/java-17-openjdk ]] && java_dirs+=:/etc/java-17-openjdk

# shellcheck source=tests/teardown.sh
. "$here/teardown.sh"
scratch=$(mktemp -d)
chmod 0755 "$scratch"
# Until the daemons' cleanup is set: the scratch directory and what is mounted below it.
trap 'remove_scratch "$scratch"' EXIT
case $flavour in
  debian)
    for command in slurmctld slurmd srun munged; do
      command -v $command >/dev/null || { echo "$command is not installed (Debian 12: slurmctld slurmd slurm-client munge)"; exit 77; }
    done
    root="" chrooted=()
    in_root() { "$@"; }
    as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    ;;
  trixie)
    # shellcheck source=tests/debian_root.sh
    . "$here/debian_root.sh"
    status=0
    tarball=$(debian_root trixie amd64 slurm slurmctld slurmd slurm-client munge busybox-static) || status=$?
    ((status == 0)) || exit "$status"
    root=$scratch/root
    mkdir "$root"
    mount -t tmpfs -o size=2g,mode=0755 queltrocm-slurm "$root"
    tar -xf "$tarball" -C "$root"
    # The extract runs no package scripts: the users Slurm and munge look up.
    printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' \
      >"$root/etc/passwd"
    printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
    printf '127.0.0.1 localhost\n' >"$root/etc/hosts"
    # Nor the alternatives that name the daemons (slurmd is slurmd-wlm).
    for command in slurmctld slurmd slurmstepd; do
      [[ -e $root/usr/sbin/$command ]] || ln -s "$command-wlm" "$root/usr/sbin/$command"
    done
    # The jobs' shell and its sleep: busybox's.
    for command in sh sleep; do
      [[ -e $root/usr/bin/$command ]] || ln -s busybox "$root/usr/bin/$command"
    done
    root_mounts "$root"
    chrooted=(chroot "$root")
    in_root() { chroot "$root" "$@"; }
    as_nobody() { chroot --userspec=65534:65534 --groups=65534 "$root" "$@"; }
    ;;
  *) echo "no such Slurm: $flavour" >&2; exit 2 ;;
esac

# What the daemons see as $base is $root$base here.
base=/srv/queltrocm-slurm-$(basename "$scratch")
[[ -z $root ]] && base=$scratch/slurm
top=$root$base
# The clients (srun, sinfo, scontrol, scancel) read the controller's file.
export SLURM_CONF=$base/etc/slurm.conf
mkdir -p "$top/etc" "$top/state" "$top/run" "$top/log" "$top/munge" "$top/bin" "$top/jobs"
chmod -R 0755 "$top"
cp "$open_nodes" "$top/bin/open-nodes"
# Node names are the run's own, and so are the cgroups slurmd makes (slurm_NAME).
tag=$(basename "$scratch" | LC_ALL=C tr '[:upper:]' '[:lower:]' | LC_ALL=C tr -dc 'a-z0-9' | tail -c 8)
names=() started=()

munged_pid="" ctld_pid=""
cleanup() {
  local name
  set +e
  for name in "${names[@]}"; do stop_node "$name"; done
  stop_ctld
  kill "$munged_pid" 2>/dev/null || true
  wait "$munged_pid" 2>/dev/null || true
  for name in "${started[@]}"; do remove_cgroups "slurm_$name"; done
  [[ -z $root ]] || { findmnt -rno TARGET | grep "^$root" | sort -r | xargs -r umount -l; }
  remove_scratch "$scratch"
}


# config NAME:GRES...: slurm.conf and cgroup.conf for the controller and
# for each node (whose gres.conf lies beside its copy), nodes NAME with
# Gres=GRES.
config() {
  local node name gres line=() dir port=1
  for node in "$@"; do
    name=${node%%:*} gres=${node#*:}
    line+=("NodeName=$name NodeAddr=127.0.0.1 NodeHostname=$(hostname -s) Port=${ports[port]} $hardware Gres=$gres")
    port=$((port + 1))
  done
  for dir in "$top/etc" "$top"/node-*; do
    [[ -d $dir ]] || continue
    cat >"$dir/slurm.conf" <<CONF
ClusterName=q$tag
SlurmctldHost=$(hostname -s)(127.0.0.1)
SlurmctldPort=${ports[0]}
AuthType=auth/munge
AuthInfo=socket=$base/munge/socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$base/state
SlurmdSpoolDir=$base/run/spool-%n
SlurmctldPidFile=$base/run/slurmctld.pid
SlurmdPidFile=$base/run/slurmd-%n.pid
SlurmctldLogFile=$base/log/slurmctld.log
SlurmdLogFile=$base/log/slurmd-%n.log
MailProg=/bin/true
MpiDefault=none
SelectTypeParameters=CR_Core
ReturnToService=2
$(grep -v '^NodeName=' <<<"$readme_slurm")
$(printf '%s\n' "${line[@]}")
PartitionName=all Nodes=ALL Default=YES MaxTime=INFINITE State=UP OverSubscribe=FORCE:16
CONF
    printf '%s\n' "$readme_cgroup" >"$dir/cgroup.conf"
  done
}

# gres_of FILE: the Gres= value of the first line of a gres.conf.
gres_of() {
  sed -n '1s/^# Gres=//p' "$1"
}

# start_ctld: slurmctld, once munged answers, with the state it saved
# before (none at first: the nodes and jobs of this run alone).
start_ctld() {
  local _
  for _ in $(seq 50); do
    [[ -S $top/munge/socket ]] && break
    sleep 0.1
  done
  "${chrooted[@]}" slurmctld -D -i -f "$base/etc/slurm.conf" >>"$top/log/slurmctld.out" 2>&1 &
  ctld_pid=$!
}

# stop PID...: each process ended (SIGTERM), waited for up to 10 s.
stop() {
  local pid _
  for pid in "$@"; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  done
}

# stop_ctld: every job cancelled, then slurmctld: the one started, and the
# one its pid file names (24.11 starts itself anew on reconfigure).
stop_ctld() {
  [[ -n $ctld_pid ]] || return 0
  in_root scancel --quiet --user=root 2>/dev/null || true
  in_root scancel --quiet --user=nobody 2>/dev/null || true
  # shellcheck disable=SC2046 # a PID, or nothing
  stop "$ctld_pid" $(cat "$top/run/slurmctld.pid" 2>/dev/null || true)
  wait "$ctld_pid" 2>/dev/null || true
  ctld_pid=""
}

# start_node NAME HOST [--watch | --health]: slurmd -N NAME in a simulated
# host laid out as HOST, whose nodes nobody's group may open as a real
# host's render group does, after the probe has written the gres.conf
# beside its slurm.conf (and, with --watch, keeps it true). With --health,
# its files are at /etc/slurm, where scontrol looks when slurmd runs its
# health check, and java and the jar are in the Slurm root too.
start_node() {
  local name=$1 host=$2 watch="" health=""
  [[ ${3:-} == --watch ]] && watch=1
  [[ ${3:-} == --health ]] && health=$java_dirs
  names+=("$name")
  started+=("$name")
  mkdir -p "$top/run/spool-$name"
  local conf=$top/node-$name/gres.conf once=() kept=()
  mapfile -t once < <(probe_words "$drop_in" "$conf")
  mapfile -t kept < <(probe_words "$watch_command" "$conf")
  # shellcheck disable=SC2016
  "$simhost" run "$hosts/$host.host" bash -c '
    set -e
    root=$1 base=$2 name=$3 watch=$4 here=$5 health=$6 count=$7
    shift 7
    once=("${@:1:count}") kept=("${@:count+1}")
    find /dev/dri /dev/kfd -type c -exec chgrp 65534 {} + -exec chmod 0660 {} + 2>/dev/null || true
    if [[ -n $root ]]; then
      . "$here/debian_root.sh"
      root_mounts "$root"
      in_root() { chroot "$root" "$@"; }
    else
      in_root() { "$@"; }
    fi
    if [[ -n $health ]]; then
      mkdir -p "$root/etc/slurm"
      mount --bind "$root$base/node-$name" "$root/etc/slurm"
      if [[ -n $root ]]; then
        IFS=: read -r -a dirs <<<"$health"
        for dir in "${dirs[@]}"; do
          mkdir -p "$root$dir"
          mount --bind -o ro "$dir" "$root$dir"
        done
      fi
    fi
    # The drop-in command, whose failure does not keep slurmd from starting.
    "${once[@]}" 2>"$root$base/log/probe-$name.log" || true
    if [[ -n $watch ]]; then
      "${kept[@]}" 2>>"$root$base/log/probe-$name.log" &
      echo $! >"$root$base/run/watch-$name.pid"
    fi
    exec > >(exec cat >"$root$base/log/slurmd-$name.out") 2>&1
    in_root slurmd -D -N "$name" -f "$base/node-$name/slurm.conf"' \
    node "$root" "$base" "$name" "$watch" "$here" "$health" "${#once[@]}" "${once[@]}" "${kept[@]}" &
}

# in_host HOST COMMAND...: COMMAND, as the daemons run (in the Slurm root),
# in a simulated host laid out as HOST.
in_host() {
  local host=$1
  shift
  # shellcheck disable=SC2016
  "$simhost" run "$hosts/$host.host" bash -c '
    set -e
    root=$1 here=$2
    shift 2
    [[ -z $root ]] && exec "$@"
    . "$here/debian_root.sh"
    root_mounts "$root"
    exec chroot "$root" "$@"' in-host "$root" "$here" "$@"
}

# stop_node NAME: its jobs cancelled first, then slurmd and its watch, each by PID.
stop_node() {
  local name=$1 file pid
  in_root scancel --quiet --nodelist="$name" 2>/dev/null || true
  for file in "$top/run/slurmd-$name.pid" "$top/run/watch-$name.pid"; do
    [[ -f $file ]] || continue
    pid=$(cat "$file")
    rm -f "$file"
    stop "$pid"
  done
}

trap cleanup EXIT

# munged with a key of this run's own; its socket's directory 0755, as
# clients in the jobs (as nobody too) must reach it.
dd if=/dev/urandom of="$top/munge/munge.key" bs=1024 count=1 status=none
chmod 0400 "$top/munge/munge.key"
# Started as a command, not through a function, so that $! is the daemon's PID.
"${chrooted[@]}" munged --foreground --force --key-file="$base/munge/munge.key" --socket="$base/munge/socket" \
  --pid-file="$base/munge/munged.pid" --log-file="$base/log/munged.log" --seed-file="$base/munge/seed" \
  --origin=127.0.0.1 >"$top/log/munged.out" 2>&1 &
munged_pid=$!

# Ports of this run's own: the controller's, and one for each slurmd.
read -r -a ports < <(python3 "$here/free_ports.py" 32 0)
((${#ports[@]} == 32)) || { echo "FAIL: no 32 free ports below the ephemeral range"; exit 1; }
hardware=$(in_root slurmd -C | sed -n '1{s/^NodeName=[^ ]* //;s/ *UpTime=.*//;p}')

# ready NAME...: each node idle, within 60 s (a loaded machine starts the daemons slowly).
ready() {
  local name state _
  for name in "$@"; do
    for _ in $(seq 300); do
      state=$(in_root sinfo -h -n "$name" -o %T 2>/dev/null || true)
      [[ $state == idle ]] && continue 2
      sleep 0.2
    done
    echo "node $name is ${state:-not known}, not idle:"
    tail -n 8 "$top/log/slurmd-$name.out" "$top/log/slurmd-$name.log" "$top/log/slurmctld.out" "$top/log/slurmctld.log" "$top/log/probe-$name.log" 2>/dev/null || true
    return 1
  done
}

# What a job prints: its ROCR_VISIBLE_DEVICES, its node, and what each node opens as.
# shellcheck disable=SC2016 # expanded in the job
job=(sh -c 'echo "rocr=$ROCR_VISIBLE_DEVICES"; echo "node=$SLURMD_NODENAME"
  exec '"$base"'/bin/open-nodes /dev/kfd /dev/dri/card* /dev/dri/renderD*')
# run NAME COUNT TYPE [nobody] SRUN OPTION...: a job of srun OPTION... (as
# nobody) on node NAME gets COUNT devices of TYPE ("-": any) of its gres.conf.
run() {
  local name=$1 count=$2 type=$3 out as=in_root
  shift 3
  if [[ $1 == nobody ]]; then
    as=as_nobody
    shift
  fi
  cases=$((cases + 1))
  out=$top/jobs/$cases
  "$as" srun "$@" "${job[@]}" >"$out" 2>&1 || echo "srun failed with $?" >>"$out"
  if ! python3 "$here/slurm_check.py" "$count" "$type" "$out" "$top/node-$name/gres.conf" >"$out.check"; then
    echo "FAIL: $* on $name:"
    cat "$out.check" "$out"
    failures=$((failures + 1))
  fi
}

# at_once NAME N: N jobs of gpu:1 at once, each its own device. Each job
# holds its device until all N run (at most 30 s), so that a device given
# twice is given to two jobs at the same time.
at_once() {
  local name=$1 n=$2 i pids=() pairs=() marks=$base/jobs/at-once-$cases
  cases=$((cases + 1))
  mkdir "$root$marks"
  # shellcheck disable=SC2016 # expanded in the job
  local wait_all='d=$1 n=$2; shift 2; : >"$d/$SLURM_JOB_ID"
    all() { set -- "$d"/*; [ $# -ge "$n" ]; }
    i=0; until all || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done
    exec "$@"'
  for i in $(seq "$n"); do
    in_root srun -w "$name" --gres=gpu:1 sh -c "$wait_all" sh "$marks" "$n" "${job[@]}" \
      >"$top/jobs/$cases.$i" 2>&1 &
    pids+=($!)
    pairs+=("$top/jobs/$cases.$i" "$top/node-$name/gres.conf")
  done
  wait "${pids[@]}" || true
  if ! python3 "$here/slurm_check.py" 1 - "${pairs[@]}" >"$top/jobs/$cases.check"; then
    echo "FAIL: $n jobs at once on $name:"
    cat "$top/jobs/$cases.check"
    failures=$((failures + 1))
  fi
}

# accepted NAME: slurmd took the node's gres.conf without a warning or an
# error about it, and the controller sees the GRES it names.
accepted() {
  local name=$1 said want got
  cases=$((cases + 1))
  said=$(grep -i -E 'warn|error' "$top/log/slurmd-$name.log" | grep -i -E 'gres|gpu|cores|links|files' || true)
  want=$(gres_of "$top/node-$name/gres.conf")
  got=$(in_root scontrol show node "$name" | sed -n 's/^ *Gres=\([^ ]*\).*/\1/p')
  # The controller writes each type's count, with the sockets it binds to where Cores= gave them.
  # shellcheck disable=SC2001 # a pattern, not a string
  got=$(sed 's/(S:[^)]*)//g' <<<"$got")
  said+=$(grep -i -E 'warn|error' "$top/log/slurmctld.log" | grep -F "$name" || true)
  if [[ -n $said || $got != "$want" ]]; then
    printf 'FAIL: node %s: Gres=%s, not %s; the daemons said:\n%s\n' "$name" "$got" "$want" "$said"
    failures=$((failures + 1))
    return 1
  fi
}

# types NAME: the types of the node's gres.conf, in its order.
types() {
  sed -n 's/^Name=gpu Type=\([^ ]*\) .*/\1/p' "$top/node-$name/gres.conf" | awk '!seen[$0]++'
}

cases=0 failures=0
# Every example host whose probe lists a device, each a node of its own
# under one controller, at once: slurmd takes each file without a word
# against it, and the controller sees its GRES.
nodes=() hosted=()
for file in "$hosts"/*.host; do
  host=$(basename "$file" .host)
  name=n${tag}x${#nodes[@]}
  mkdir -p "$top/node-$name"
  if "$simhost" run "$file" "$java" -jar "$jar" --gres >"$top/node-$name/gres.conf" 2>/dev/null; then
    nodes+=("$name:$(gres_of "$top/node-$name/gres.conf")")
    hosted+=("$name:$host")
  else
    rm -rf "${top:?}/node-$name"
  fi
done
config "${nodes[@]}"
start_ctld
for node in "${hosted[@]}"; do start_node "${node%%:*}" "${node#*:}"; done
for node in "${hosted[@]}"; do
  ready "${node%%:*}"
  accepted "${node%%:*}" || echo "(host ${node#*:})"
done
for node in "${hosted[@]}"; do stop_node "${node%%:*}"; done
stop_ctld
for node in "${hosted[@]}"; do rm -rf "${top:?}/node-${node%%:*}"; done
names=()
echo "${#hosted[@]} example hosts' files taken"

# The README's node line names the mixed host's GRES.
cases=$((cases + 1))
readme_gres=$(sed -n 's/^NodeName=.* Gres=\([^ ]*\).*/\1/p' <<<"$readme_slurm")
mixed=$("$simhost" run "$hosts/mixed-partitions.host" "$java" -jar "$jar" --gres | sed -n '1s/^# Gres=//p')
if [[ $readme_gres != "$mixed" ]]; then
  echo "FAIL: the README's node line has Gres=$readme_gres, the mixed host's file $mixed"
  failures=$((failures + 1))
fi

# One node after another, each on its own host.
for host in three-gpus mixed-partitions mi300x-cpx; do
  name=n$tag${host:0:1}
  mkdir -p "$top/node-$name"
  "$simhost" run "$hosts/$host.host" "$java" -jar "$jar" --gres >"$top/node-$name/gres.conf"
  config "$name:$(gres_of "$top/node-$name/gres.conf")"
  start_ctld
  start_node "$name" "$host"
  ready "$name"
  accepted "$name"
  run "$name" 1 - -w "$name" --gres=gpu:1
  run "$name" 2 - -w "$name" --gres=gpu:2
  for type in $(types "$name"); do
    run "$name" 1 "$type" -w "$name" --gres="gpu:$type:1"
  done
  run "$name" 1 - nobody -w "$name" --gres=gpu:1
  count=$(grep -c '^Name=gpu ' "$top/node-$name/gres.conf")
  at_once "$name" $((count < 10 ? count : 10))
  stop_node "$name"
  stop_ctld
  rm -rf "${top:?}/node-$name"
  names=()
done
echo "$cases cases on one node"

# Two nodes of different layouts under one controller: a job of two tasks
# gets one device on each.
one=n${tag}m two=n${tag}t
mkdir -p "$top/node-$one" "$top/node-$two"
"$simhost" run "$hosts/mixed-partitions.host" "$java" -jar "$jar" --gres >"$top/node-$one/gres.conf"
"$simhost" run "$hosts/three-gpus.host" "$java" -jar "$jar" --gres >"$top/node-$two/gres.conf"
config "$one:$(gres_of "$top/node-$one/gres.conf")" "$two:$(gres_of "$top/node-$two/gres.conf")"
start_ctld
start_node "$one" mixed-partitions
start_node "$two" three-gpus
ready "$one" "$two"
cases=$((cases + 1))
# shellcheck disable=SC2016 # expanded in the job
in_root srun -N2 --ntasks-per-node=1 --gres=gpu:1 sh -c 'exec "$@" >'"$base"'/jobs/$SLURMD_NODENAME 2>&1' sh \
  "${job[@]}" >"$top/jobs/$cases" 2>&1 || echo "srun failed with $?" >>"$top/jobs/$cases"
if ! python3 "$here/slurm_check.py" 1 - "$top/jobs/$one" "$top/node-$one/gres.conf" "$top/jobs/$two" \
  "$top/node-$two/gres.conf" >"$top/jobs/$cases.check"; then
  echo "FAIL: srun -N2 --gres=gpu:1:"
  cat "$top/jobs/$cases.check" "$top/jobs/$cases"
  failures=$((failures + 1))
fi
stop_node "$one"
stop_node "$two"
stop_ctld
names=()
echo "$cases cases with two nodes"

# Types that interleave in bus order: two SPX GPUs in one hive with a CPX
# GPU in another between them. slurmd groups the devices by type, in the
# order of the node's Gres=, and keeps each line's Links= as written: what
# it says of each device's links names the devices the file means, and a
# job of two of a type gets two devices the file links (the hive's pair,
# or partitions of one GPU). 22.05 picks by the links for a job of any
# type too; 24.11 takes one device of each type for it, whatever the
# links say, so there it is held to its count alone.
name=n${tag}i
mkdir -p "$top/node-$name"
"$simhost" run "$hosts/interleaved-hives.host" "$java" -jar "$jar" --gres >"$top/node-$name/gres.conf"
config "$name:$(gres_of "$top/node-$name/gres.conf")"
cases=$((cases + 1))
in_host interleaved-hives slurmd -G -N "$name" -f "$base/node-$name/slurm.conf" >"$top/jobs/$cases" 2>&1 || true
if ! python3 "$here/slurm_check.py" links "$top/node-$name/gres.conf" "$top/jobs/$cases" >"$top/jobs/$cases.check"
then
  echo "FAIL: slurmd -G on interleaved-hives:"
  cat "$top/jobs/$cases.check" "$top/jobs/$cases"
  failures=$((failures + 1))
fi
start_ctld
start_node "$name" interleaved-hives
ready "$name"
accepted "$name"
any_type=linked
[[ $flavour == trixie ]] && any_type=-
run "$name" 2 "$any_type" -w "$name" --gres=gpu:2
run "$name" 2 mi300x_spx -w "$name" --gres=gpu:mi300x_spx:2
run "$name" 3 linked -w "$name" --gres=gpu:mi300x_cpx:3
stop_node "$name"
stop_ctld
rm -rf "${top:?}/node-$name"
names=()
echo "$cases cases with interleaved types"

# A host that changes under the watch: the GPU at 0000:46:00.0 goes, and
# 0000:05:00.0 goes from CPX to SPX, then back. Once the watch has
# rewritten the file, scontrol reconfigure has slurmd read it, and the
# controller takes no job for the node, whose GRES no longer match its
# slurm.conf line: the GPU gone is not given, nor is anything else. Once
# slurm.conf takes the Gres= of the file's first line and slurmctld starts
# again, jobs get exactly the new devices: the partitions active again are
# denied to a job given another device.
name=n${tag}w
mkdir -p "$top/node-$name"
"$simhost" run "$hosts/mixed-partitions.host" "$java" -jar "$jar" --gres >"$top/node-$name/gres.conf"
config "$name:$(gres_of "$top/node-$name/gres.conf")"
start_ctld
start_node "$name" mixed-partitions --watch
ready "$name"
run "$name" 1 amd740f -w "$name" --gres=gpu:amd740f:1
# change HOST: the node's host becomes HOST; once the watch has rewritten
# the file, the daemons are told, the node takes no job, and slurm.conf
# follows the file.
change() {
  local host=$1 before after pid state _
  before=$(cat "$top/node-$name/gres.conf")
  pid=$(cat "$top/run/slurmd-$name.pid")
  nsenter --target "$pid" --mount "$simhost" apply "$hosts/$host.host"
  for _ in $(seq 300); do
    after=$(cat "$top/node-$name/gres.conf" 2>/dev/null || true)
    [[ $after != "$before" ]] && break
    sleep 0.1
  done
  cases=$((cases + 1))
  if [[ $after == "$before" ]]; then
    echo "FAIL: the watch did not rewrite gres.conf within 30 s of the change to $host"
    failures=$((failures + 1))
  fi
  in_root scontrol reconfigure
  for _ in $(seq 50); do
    state=$(in_root sinfo -h -n "$name" -o %T 2>/dev/null || true)
    [[ $state == *inval* || $state == *drain* ]] && break
    sleep 0.2
  done
  cases=$((cases + 1))
  if in_root srun -w "$name" --gres=gpu:1 --immediate=3 true >"$top/jobs/$cases" 2>&1; then
    echo "FAIL: after $host, a job was placed on $name (state $state) before slurm.conf named its new GRES"
    failures=$((failures + 1))
  fi
  # slurmd reads slurm.conf again on reconfigure; the controller takes a
  # node's new GRES when it starts, and the node it drained goes back to
  # work once resumed.
  config "$name:$(gres_of "$top/node-$name/gres.conf")"
  in_root scontrol reconfigure
  stop_ctld
  start_ctld
  for _ in $(seq 300); do
    state=$(in_root scontrol show node -o "$name" | sed -n 's/.* State=\([^ ]*\) .*/\1/p')
    [[ $state == IDLE* ]] && break
    sleep 0.2
  done
  [[ $state != *DRAIN* ]] || in_root scontrol update NodeName="$name" State=RESUME
  ready "$name"
}
change mi300x-spx
cases=$((cases + 1))
if in_root srun -w "$name" --gres=gpu:amd740f:1 --immediate=3 true >"$top/jobs/$cases" 2>&1; then
  echo "FAIL: the GPU removed was still given"
  failures=$((failures + 1))
fi
run "$name" 2 mi300x_spx -w "$name" --gres=gpu:2
change mixed-partitions
run "$name" 1 mi300x_spx -w "$name" --gres=gpu:mi300x_spx:1
run "$name" 8 mi300x_cpx -w "$name" --gres=gpu:mi300x_cpx:8
stop_node "$name"
stop_ctld
names=()

# The health check, as the README sets it, every 2 s rather than 60: the
# installed program's copy, naming the probe's command for the installed
# one's, and noting each run. Once the node is up and healthy, an
# uncorrectable error in the simulated host drains it with the check's
# reason, and a job is then placed elsewhere or nowhere; once the error is
# gone, the node is resumed. An operator's drain outlives healthy checks.
name=n${tag}h
mkdir -p "$top/node-$name"
"$simhost" run "$hosts/mi300x-spx.host" "$java" -jar "$jar" --gres >"$top/node-$name/gres.conf"
runs=$base/log/health-$name.runs
sed -e "s|^exec @QUELTROCM_BINDIR@/queltrocm |echo run >>$runs\\nexec $java -jar $jar |" "$health_check" \
  >"$top/bin/health-check"
chmod 0755 "$top/bin/health-check"
grep -q "^exec $java -jar $jar --health --slurm$" "$top/bin/health-check" ||
  { echo "FAIL: no command in $health_check"; failures=$((failures + 1)); }
config "$name:$(gres_of "$top/node-$name/gres.conf")"
for conf in "$top/etc/slurm.conf" "$top/node-$name/slurm.conf"; do
  sed -e "s|^HealthCheckProgram=.*|HealthCheckProgram=$base/bin/health-check|" \
    -e 's|^HealthCheckInterval=.*|HealthCheckInterval=2|' <<<"$readme_health" >>"$conf"
done
start_ctld
start_node "$name" mi300x-spx --health
ready "$name"
# node_state NAME: State= and Reason= of the node, one line.
node_state() {
  in_root scontrol show node "$1" | sed -n 's/^ *\(State=[^ ]*\).*/\1/p; s/^ *\(Reason=.*\) \[[^]]*\]$/\1/p' |
    paste -sd ' '
}
# health_runs: how many times slurmd has run the check so far.
health_runs() {
  wc -l <"$root$runs" 2>/dev/null || echo 0
}
# awaited NAME WANT WHAT: the node's state is WANT within 60 s, or a failure
# is said. A WANT without a reason holds whatever the reason (24.11 keeps
# the last one on a resumed node).
awaited() {
  local got _
  cases=$((cases + 1))
  for _ in $(seq 300); do
    got=$(node_state "$1")
    [[ $2 == *Reason=* ]] || got=${got%% Reason=*}
    [[ $got == "$2" ]] && return 0
    sleep 0.2
  done
  echo "FAIL: $3: node $1 is \"$got\" after 60 s (and the check ran $(health_runs) times); slurmd said:"
  tail -n 5 "$top/log/slurmd-$name.log"
  failures=$((failures + 1))
}
awaited "$name" "State=IDLE" "a healthy node"
pid=$(cat "$top/run/slurmd-$name.pid")
{ cat "$hosts/mi300x-spx.host"; echo "ras 0000:26:00.0 umc ue=3 ce=0"; } >"$top/unhealthy.host"
nsenter --target "$pid" --mount "$simhost" apply "$top/unhealthy.host"
reason="Reason=queltrocm: GPU 0000:26:00.0 is unhealthy: 3 uncorrectable errors in umc."
awaited "$name" "State=IDLE+DRAIN $reason" "an uncorrectable error"
cases=$((cases + 1))
if in_root srun -w "$name" --gres=gpu:1 --immediate=3 true >"$top/jobs/$cases" 2>&1; then
  echo "FAIL: a job was placed on the drained node $name"
  failures=$((failures + 1))
fi
nsenter --target "$pid" --mount "$simhost" apply "$hosts/mi300x-spx.host"
awaited "$name" "State=IDLE" "the error cleared"
run "$name" 1 - -w "$name" --gres=gpu:1
in_root scontrol update NodeName="$name" State=DRAIN Reason="operator: a loose cable"
before=$(health_runs)
awaited "$name" "State=IDLE+DRAIN Reason=operator: a loose cable" "the operator's drain"
for _ in $(seq 300); do
  (($(health_runs) >= before + 2)) && break
  sleep 0.2
done
cases=$((cases + 1))
if (($(health_runs) < before + 2)) || [[ $(node_state "$name") != "State=IDLE+DRAIN Reason=operator: a loose cable" ]]
then
  echo "FAIL: after $(($(health_runs) - before)) healthy checks, the operator's drain is \"$(node_state "$name")\""
  failures=$((failures + 1))
fi
in_root scontrol update NodeName="$name" State=RESUME
stop_node "$name"
stop_ctld
names=()
echo "$cases cases with the health check"

echo "$((cases - failures)) passed, $failures failed ($(in_root slurmd -V))"
((failures == 0)) && echo "Slurm $(in_root slurmd -V | cut -d' ' -f2) gives each job exactly its compute devices"
