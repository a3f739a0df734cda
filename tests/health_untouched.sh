#!/usr/bin/env bash
# Some firmware clears a GPU's error counts as they are read: no mode but
# --health opens anything under a GPU's ras/ or KFD's proc/. Every other
# mode (the report, JSON, the lists, rules, CDI and gres.conf, and the
# watches through a change of the host) runs under strace on the mixed
# host with counts, bad pages and a KFD process; then --health, which must
# open them, shows that the trace catches such opens.
# Run inside a simulated host:   tests/health_untouched.sh JAVA JAR SIMHOST
set -euo pipefail
java=$1 jar=$2 simhost=$3
command -v strace >/dev/null || { echo "strace is not installed (Debian: strace)"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$simhost" add - <<'HOST'
ras 0000:05:00.0 umc ue=0 ce=1 de=0
ras 0000:26:00.0 umc ue=0 ce=0
badpage 0000:05:00.0 0x10 0x1000 R
badpagethreshold -1
kfdproc 4242 1=1048576
HOST
failures=0 cases=0
# traced NAME COMMAND...: the paths COMMAND (and its threads) opened, successfully or not.
traced() {
  local name=$1
  shift
  strace -f -qq -e trace=open,openat,openat2 -o "$scratch/$name.trace" "$@" >/dev/null 2>&1 || true
  sed -n 's/^[0-9]* *open[a-z0-9]*([A-Z_0-9]*, "\([^"]*\)".*/\1/p' "$scratch/$name.trace" | sort -u
}
counts='/ras(/|$)|/kfd/kfd/proc(/|$)'
for mode in "" --json --list "--cdi --list" --rules=oci "--rules=cgroup --gpu=0" --cdi --gres --topology \
  "--choose=2" "--choose=2 --gres"; do
  cases=$((cases + 1))
  # shellcheck disable=SC2086 # the mode's words
  opened=$(traced once "$java" -jar "$jar" $mode)
  if grep -Eq "$counts" <<<"$opened"; then
    echo "FAIL: queltrocm $mode opened: $(grep -E "$counts" <<<"$opened" | head -3 | xargs)"
    failures=$((failures + 1))
  fi
done
# The watches, through a change that makes them look at the whole host again.
for mode in --cdi --gres; do
  cases=$((cases + 1))
  # Ended by SIGTERM once it has followed the change, as a unit's stop ends it (timeout passes the
  # signal on, and ends it anyway after 120 s); strace slows it, so each wait is generous.
  strace -f -qq -e trace=open,openat,openat2 -o "$scratch/watch.trace" \
    timeout 120 "$java" -jar "$jar" $mode --output="$scratch/out$mode" --watch >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 600); do [[ -s $scratch/out$mode ]] && break; sleep 0.1; done
  before=$(cat "$scratch/out$mode" 2>/dev/null || true)
  printf 'remove /dev/dri/renderD144\n' | "$simhost" add -
  for _ in $(seq 300); do [[ $(cat "$scratch/out$mode" 2>/dev/null) != "$before" ]] && break; sleep 0.1; done
  pkill -TERM -P "$pid" timeout || true
  wait "$pid" || true
  printf 'node /dev/dri/renderD144 226:144\n' | "$simhost" add -
  if [[ $(cat "$scratch/out$mode") == "$before" ]]; then
    echo "FAIL: the $mode watch did not follow the host"
    failures=$((failures + 1))
  fi
  opened=$(sed -n 's/^[0-9]* *open[a-z0-9]*([A-Z_0-9]*, "\([^"]*\)".*/\1/p' "$scratch/watch.trace" | sort -u)
  if grep -Eq "$counts" <<<"$opened"; then
    echo "FAIL: the $mode watch opened: $(grep -E "$counts" <<<"$opened" | head -3 | xargs)"
    failures=$((failures + 1))
  fi
done
# The control: the health mode opens them, and the trace sees it.
cases=$((cases + 1))
opened=$(traced health "$java" -jar "$jar" --health)
for want in /ras/umc_err_count /ras/gpu_vram_bad_pages /kfd/kfd/proc; do
  if ! grep -q -- "$want" <<<"$opened"; then
    echo "FAIL: --health opened nothing like $want: the trace would not catch another mode's opens"
    failures=$((failures + 1))
  fi
done
echo "$((cases - failures)) passed, $failures failed"
((failures == 0)) && echo "no mode but --health opened the counts"
