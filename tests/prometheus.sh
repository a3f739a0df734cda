#!/usr/bin/env bash
# The metrics reach Prometheus as a node's are scraped: queltrocm --metrics
# --output writes node_exporter's textfile; promtool finds it clean; a real
# prometheus-node-exporter on 127.0.0.1 serves it; and a real Prometheus
# server on 127.0.0.1 scrapes that exporter, where a PromQL query gives the
# uncorrectable count the host has. Each daemon on a port of its own,
# started and stopped by its PID, with a data directory of the run's own;
# neither relies on nor disturbs a server the prometheus package started.
# Run inside a simulated host:   tests/prometheus.sh JAVA JAR SIMHOST
set -euo pipefail
java=$1 jar=$2 simhost=$3
here=$(cd "$(dirname "$0")" && pwd)
for tool in promtool prometheus prometheus-node-exporter python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian: prometheus, prometheus-node-exporter)"; exit 77; }
done
scratch=$(mktemp -d)
chmod 0755 "$scratch"
pids=()
cleanup() {
  local pid _
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
failures=0 cases=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# The host's first GPU: 3 uncorrectable errors in umc.
"$simhost" add - <<'HOST'
ras 0000:05:00.0 umc ue=3 ce=5 de=1
ras 0000:26:00.0 umc ue=0 ce=0
HOST
textfiles=$scratch/textfiles
cases=$((cases + 1))
"$java" -jar "$jar" --metrics --output="$textfiles/queltrocm.prom" 2>"$scratch/probe.err" ||
  fail "queltrocm --metrics --output exited $?: $(cat "$scratch/probe.err")"
cases=$((cases + 1))
if ! said=$(promtool check metrics <"$textfiles/queltrocm.prom" 2>&1) || [[ -n $said ]]; then
  fail "promtool check metrics: $said"
fi
read -r -a ports < <(python3 "$here/free_ports.py" 2 1)
((${#ports[@]} == 2)) || fail "no two free ports below the ephemeral range"
exporter=127.0.0.1:${ports[0]} server=127.0.0.1:${ports[1]}
prometheus-node-exporter --web.listen-address="$exporter" --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$textfiles" >"$scratch/exporter.log" 2>&1 &
pids+=($!)
cat >"$scratch/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ["$exporter"]
CONF
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/data" \
  --web.listen-address="$server" >"$scratch/prometheus.log" 2>&1 &
pids+=($!)
# get URL: the body, within 2 s.
get() {
  python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=2).read().decode())' "$1"
}
cases=$((cases + 1))
served=""
for _ in $(seq 100); do
  served=$(get "http://$exporter/metrics" 2>/dev/null || true)
  [[ $served == *queltrocm_ras_errors_total* ]] && break
  sleep 0.2
done
want='queltrocm_ras_errors_total{block="umc",gpu="0000:05:00.0",severity="uncorrectable"} 3'
grep -qF "$want" <<<"$served" || fail "node_exporter does not serve $want: $(grep queltrocm <<<"$served" | head -3)"
cases=$((cases + 1))
query='queltrocm_ras_errors_total{gpu="0000:05:00.0",block="umc",severity="uncorrectable"}'
url="http://$server/api/v1/query?query=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$query")"
value=""
for _ in $(seq 150); do
  value=$(get "$url" 2>/dev/null | python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")' 2>/dev/null || true)
  [[ -n $value ]] && break
  sleep 0.2
done
[[ $value == 3 ]] || fail "Prometheus answers $query with \"$value\", not 3: $(tail -n 3 "$scratch/prometheus.log")"
echo "$((cases - failures)) passed, $failures failed ($(prometheus --version 2>&1 | head -n 1))"
((failures == 0)) && echo "Prometheus scrapes the metrics"
