#!/usr/bin/env bash
# The README's probe examples are what the probe prints: each block that
# starts "$ queltrocm-simhost run hosts/HOST.host queltrocm" is run on that
# host and compared, line for line.
#   tests/readme_examples.sh SIMHOST JAVA JAR README HOSTS_DIR
set -euo pipefail
simhost=$1 java=$2 jar=$3 readme=$4 hosts=$5
((EUID == 0)) || { echo "needs root to make simulated hosts"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Each example into its own file: HOST.want.
awk -v dir="$scratch" '
  /^\$ queltrocm-simhost run hosts\/[^ ]+\.host queltrocm$/ {
    host = $4; sub(/^hosts\//, "", host); sub(/\.host$/, "", host); out = dir "/" host ".want"; next }
  out != "" && /^```/ { close(out); out = ""; next }
  out != "" { print > out }' "$readme"
examples=0 failures=0
for want in "$scratch"/*.want; do
  [[ -e $want ]] || break
  host=$(basename "$want" .want)
  examples=$((examples + 1))
  "$simhost" run "$hosts/$host.host" "$java" -jar "$jar" >"$scratch/$host.got" 2>&1 || true
  if ! diff -u "$want" "$scratch/$host.got"; then
    echo "FAIL: the README's example on $host.host is not what the probe prints"
    failures=$((failures + 1))
  fi
done
((examples > 0)) || { echo "FAIL: no example found in $readme"; exit 1; }
echo "$examples README examples checked, $failures wrong"
((failures == 0))
