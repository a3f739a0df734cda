#!/usr/bin/env bash
# The README's health recipes as they stand: the node problem detector
# plugin's configuration is the custom plugin monitor's form, and its
# command (the build's, for /usr/local/bin/queltrocm) exits as the plugin
# reads it: 1 with the reason in its first line on hosts/unhealthy.host,
# 0 on a healthy host, and within the plugin's timeout and output length.
#   tests/health_recipes.sh SIMHOST LAUNCHER README HOSTS_DIR
set -euo pipefail
simhost=$1 launcher=$2 readme=$3 hosts=$4
((EUID == 0)) || { echo "needs root to make simulated hosts"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }
block=$(awk '/^<!-- npd plugin:/ { found = 1; next }
  found && /^```json$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' "$readme")
[[ -n $block ]] || { echo "FAIL: no node problem detector plugin in $readme"; exit 1; }
# path, args, max_output_length and timeout, a line each (args joined by blanks).
mapfile -t plugin < <(python3 -c '
import json, sys
c = json.loads(sys.stdin.read())
assert c["plugin"] == "custom", "not a custom plugin"
assert c["conditions"] and c["rules"], "no condition or rule"
rule = c["rules"][0]
assert rule["condition"] == c["conditions"][0]["type"], "the rule sets another condition"
assert rule["type"] in ("permanent", "temporary"), rule["type"]
print(rule["path"]); print(" ".join(rule["args"]))
print(c["pluginConfig"]["max_output_length"]); print(rule["timeout"].rstrip("s"))' <<<"$block")
[[ ${plugin[0]} == */queltrocm ]] || { echo "FAIL: the plugin runs ${plugin[0]}, not queltrocm"; exit 1; }
failures=0 cases=0
for host in unhealthy:1 mi300x-spx:0 three-gpus:0; do
  cases=$((cases + 1))
  name=${host%%:*} want=${host#*:}
  start=$SECONDS
  status=0
  # shellcheck disable=SC2086 # the plugin's arguments
  out=$("$simhost" run "$hosts/$name.host" "$launcher" ${plugin[1]} 2>/dev/null) || status=$?
  first=$(head -n 1 <<<"$out")
  if ((status != want || ${#first} > plugin[2] || SECONDS - start > plugin[3])); then
    echo "FAIL: on $name the plugin's command exited $status (want $want) in $((SECONDS - start)) s: $first"
    failures=$((failures + 1))
  elif ((want == 1)) && [[ $first != "GPU 0000:05:00.0 is unhealthy: "* ]]; then
    echo "FAIL: on $name the first line names no GPU and cause: $first"
    failures=$((failures + 1))
  fi
done
echo "$((cases - failures)) passed, $failures failed"
((failures == 0)) && echo "the health recipes hold"
