#!/usr/bin/env bash
# How fast the installed command starts (bin/queltrocm --version, whole
# processes, alternating), installed directly under its prefix, and staged
# with DESTDIR and moved into place, as a package build does: there its
# first run makes the archive anew (that run is timed apart), and runs
# after it are timed against a direct install's; then the moved install
# without the build's class list (its archive passed over: the JDK's), and
# with its stale archive forced on the JVM, as the command passed it before
# 0.8.0. Prints a Markdown table.
#   bench/staged_install.sh BUILD_DIR RUNS
set -euo pipefail
build=$1 runs=$2
java=${JAVA:-$(command -v java)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
cmake --install "$build" --prefix "$work/direct" >/dev/null
for way in moved unlisted; do
  DESTDIR=$work/stage-$way cmake --install "$build" --prefix /opt/queltrocm >/dev/null
  mv "$work/stage-$way/opt/queltrocm" "$work/$way"
done
rm "$work/unlisted/share/queltrocm/queltrocm.classlist"
stale="-XX:SharedArchiveFile=$work/unlisted/share/java/queltrocm.jsa -Xlog:cds=off"
# one_ms PREFIX [OPTIONS]: microseconds for one start of PREFIX's command.
one_ms() {
  local start
  start=$(date +%s%N)
  JAVA=$java QUELTROCM_JAVA_OPTIONS=${2:-} "$1/bin/queltrocm" --version >/dev/null 2>&1
  echo $((($(date +%s%N) - start) / 1000))
}
first=$(one_ms "$work/moved")
direct=() moved=() unlisted=() forced=()
for ((i = 0; i < runs; i++)); do
  direct+=("$(one_ms "$work/direct")")
  moved+=("$(one_ms "$work/moved")")
  unlisted+=("$(one_ms "$work/unlisted")")
  forced+=("$(one_ms "$work/unlisted" "$stale")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
d=$(median "${direct[@]}") m=$(median "${moved[@]}") u=$(median "${unlisted[@]}") f=$(median "${forced[@]}")
echo "| install | median ms | against direct |"
echo "|---|---:|---:|"
awk -v d="$d" -v m="$m" -v u="$u" -v f="$f" -v first="$first" 'BEGIN {
  printf "| direct (its archive made for its jar) | %.1f | 1.00 |\n", d / 1000
  printf "| staged with DESTDIR, moved: its first run, which makes the archive anew | %.1f | %.2f |\n", first / 1000, first / d
  printf "| staged, moved: the runs after it | %.1f | %.2f |\n", m / 1000, m / d
  printf "| staged, moved, no class list to make it from (its archive passed over: the JDK'"'"'s) | %.1f | %.2f |\n", u / 1000, u / d
  printf "| staged, moved, its stale archive forced (as before 0.8.0) | %.1f | %.2f |\n", f / 1000, f / d }'
