#!/usr/bin/env bash
# How fast the installed command starts (bin/queltrocm --version, whole
# processes, alternating), installed three ways: directly under its prefix;
# staged with DESTDIR and moved into place, as a package build does; and
# that staged install with its stale archive forced on the JVM, as the
# command passed it before 0.8.0. Prints a Markdown table.
#   bench/staged_install.sh BUILD_DIR RUNS
set -euo pipefail
build=$1 runs=$2
java=${JAVA:-$(command -v java)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
cmake --install "$build" --prefix "$work/direct" >/dev/null
DESTDIR=$work/stage cmake --install "$build" --prefix /opt/queltrocm >/dev/null
mv "$work/stage/opt/queltrocm" "$work/moved"
stale="-XX:SharedArchiveFile=$work/moved/share/java/queltrocm.jsa -Xlog:cds=off"
# one_ms PREFIX [OPTIONS]: milliseconds for one start of PREFIX's command.
one_ms() {
  local start
  start=$(date +%s%N)
  JAVA=$java QUELTROCM_JAVA_OPTIONS=${2:-} "$1/bin/queltrocm" --version >/dev/null 2>&1
  echo $((($(date +%s%N) - start) / 1000))
}
direct=() moved=() forced=()
for ((i = 0; i < runs; i++)); do
  direct+=("$(one_ms "$work/direct")")
  moved+=("$(one_ms "$work/moved")")
  forced+=("$(one_ms "$work/moved" "$stale")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
d=$(median "${direct[@]}") m=$(median "${moved[@]}") f=$(median "${forced[@]}")
echo "| install | median ms | against direct |"
echo "|---|---:|---:|"
awk -v d="$d" -v m="$m" -v f="$f" 'BEGIN {
  printf "| direct (its archive made for its jar) | %.1f | 1.00 |\n", d / 1000
  printf "| staged with DESTDIR, moved (its archive passed over: the JDK'"'"'s) | %.1f | %.2f |\n", m / 1000, m / d
  printf "| staged, moved, its stale archive forced (as before 0.8.0) | %.1f | %.2f |\n", f / 1000, f / d }'
