#!/usr/bin/env bash
# The README's probe examples are what the probe prints: each block that
# starts "$ queltrocm-simhost run hosts/HOST.host queltrocm [ARG...]" is run
# on that host with those arguments and compared, line for line (standard
# output and error together).
#   tests/readme_examples.sh SIMHOST JAVA JAR README HOSTS_DIR
set -euo pipefail
simhost=$1 java=$2 jar=$3 readme=$4 hosts=$5
((EUID == 0)) || { echo "needs root to make simulated hosts"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Each example into its own file, N.want, its host and arguments in N.run.
awk -v dir="$scratch" '
  /^\$ queltrocm-simhost run hosts\/[^ ]+\.host queltrocm( |$)/ {
    n++; out = dir "/" n ".want"; line = $0; sub(/^\$ queltrocm-simhost run /, "", line)
    print line > (dir "/" n ".run"); close(dir "/" n ".run"); next }
  out != "" && /^```/ { close(out); out = ""; next }
  out != "" { print > out }' "$readme"
examples=0 failures=0
for want in "$scratch"/*.want; do
  [[ -e $want ]] || break
  read -r host _ args <"${want%.want}.run"
  examples=$((examples + 1))
  # shellcheck disable=SC2086
  # The tests' own PCI ID database and CPUs, as the README's examples were made with.
  "$simhost" run "${hosts%/hosts}/$host" "$java" "-Dio.quelt.management.amd.pciIds=$(dirname "$0")/pci.ids" \
    "-Dio.quelt.management.amd.cpuTopology=$(dirname "$0")/cpus/two-sockets" -jar "$jar" $args >"${want%.want}.got" 2>&1 || true
  if ! diff -u "$want" "${want%.want}.got"; then
    echo "FAIL: the README's example of queltrocm $args on $host is not what the probe prints"
    failures=$((failures + 1))
  fi
done
# The quick start's "then try" commands run as they stand (the build
# directory aside), each exiting 0.
built=$(dirname "$simhost")
tries=$(awk '/^Then try, on a simulated host/ { found = 1; next }
  found && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' "$readme")
[[ -n $tries ]] || { echo "FAIL: no quick start commands found in $readme"; failures=$((failures + 1)); }
while IFS= read -r line; do
  [[ -z $line ]] && continue
  examples=$((examples + 1))
  # shellcheck disable=SC2001
  command=$(sed "s|build/|$built/|g" <<<"$line")
  status=0
  (cd "$(dirname "$readme")" &&
    QUELTROCM_JAVA_OPTIONS="-Dio.quelt.management.amd.pciIds=$(cd "$(dirname "$0")" && pwd)/pci.ids" eval "$command") \
    >"$scratch/try.out" 2>&1 || status=$?
  if ((status != 0)); then
    echo "FAIL: the quick start's $line exits $status:"; cat "$scratch/try.out"
    failures=$((failures + 1))
  fi
done <<<"$tries"
# The synopsis is the help's usage, line for line.
examples=$((examples + 1))
awk '/^<!-- synopsis:/ { found = 1; next } found && /^```$/ { if (inside) exit; inside = 1; next }
  inside { print }' "$readme" >"$scratch/synopsis.want"
# awk reads the help to its end: a reader that stops early cuts the probe's output off, which it reports.
"$java" -jar "$jar" --help | awk 'done { next } /^(Usage|  or):  ?queltrocm / { sub(/^(Usage|  or): +/, ""); print; next }
  { done = 1 }' >"$scratch/synopsis.got"
if [[ ! -s $scratch/synopsis.want ]] || ! diff -u "$scratch/synopsis.want" "$scratch/synopsis.got"; then
  echo "FAIL: the README's synopsis is not the usage that --help gives"
  failures=$((failures + 1))
fi
((examples > 0)) || { echo "FAIL: no example found in $readme"; exit 1; }
echo "$examples README examples checked, $failures wrong"
((failures == 0))
