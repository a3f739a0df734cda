#!/usr/bin/env bash
# The README's --check recipes as they stand, each command the build's for
# /usr/local/bin/queltrocm and its file one of this run's: the unit's
# ExecCondition (and the unit verified by systemd-analyze), the node problem
# detector plugin (its form, and its command within the plugin's output
# length and timeout) and the cron line. On a host whose file was just
# written, each is silent and exits 0; on a host that changed since, each
# exits 1 and names what differs.
#   tests/check_recipes.sh SIMHOST LAUNCHER README HOSTS_DIR
set -euo pipefail
simhost=$1 launcher=$2 readme=$3 hosts=$4
((EUID == 0)) || { echo "needs root to make simulated hosts"; exit 77; }
command -v python3 >/dev/null || { echo "python3 is not installed"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# block MARK: the lines of the README's block after the comment "<!-- MARK:".
block() {
  awk -v mark="<!-- $1:" 'index($0, mark) == 1 { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$readme"
}
# ours COMMAND: COMMAND with the build's launcher and this run's files.
ours() {
  sed -e "s|/usr/local/bin/queltrocm|$launcher|" -e "s|/etc/cdi/amd.json|$scratch/amd.json|" \
    -e "s|/etc/slurm/gres.conf|$scratch/gres.conf|" <<<"$1"
}
unit=$(block "check unit") plugin=$(block "check npd plugin") cron=$(block "check cron")
for what in unit plugin cron; do
  [[ -n ${!what} ]] || { echo "FAIL: no check $what recipe in $readme"; exit 1; }
done
failures=0 cases=0
commands=()
condition=$(sed -n 's/^ExecCondition=//p' <<<"$unit")
commands+=("unit:$(ours "$condition")")
mapfile -t rule < <(python3 -c '
import json, sys
c = json.loads(sys.stdin.read())
assert c["plugin"] == "custom", "not a custom plugin"
rule = c["rules"][0]
assert rule["condition"] == c["conditions"][0]["type"], "the rule sets another condition"
print(rule["path"] + " " + " ".join(rule["args"]))
print(c["pluginConfig"]["max_output_length"]); print(rule["timeout"].rstrip("s"))' <<<"$plugin")
commands+=("plugin:$(ours "${rule[0]}")")
line=$(grep -v '^#' <<<"$cron" | head -n 1)
# Five time fields and the user, then the command.
commands+=("cron:$(ours "$(cut -d' ' -f7- <<<"$line")")")

# The unit with the drop-in: systemd takes the condition as written.
if command -v systemd-analyze >/dev/null; then
  cases=$((cases + 1))
  mkdir -p "$scratch/units/my-gpu-service.service.d"
  printf '[Unit]\nDescription=a service that needs the CDI file true\n[Service]\nType=oneshot\nExecStart=/bin/true\n' \
    >"$scratch/units/my-gpu-service.service"
  ours "$(grep -v '^#' <<<"$unit")" >"$scratch/units/my-gpu-service.service.d/queltrocm.conf"
  if ! said=$(SYSTEMD_UNIT_PATH="$scratch/units:" systemd-analyze verify \
    "$scratch/units/my-gpu-service.service" 2>&1) || grep -q -i 'condition\|queltrocm' <<<"$said"; then
    echo "FAIL: systemd-analyze verify of the unit with the drop-in: $said"
    failures=$((failures + 1))
  fi
fi

for entry in "${commands[@]}"; do
  name=${entry%%:*} command=${entry#*:}
  mode=$(grep -o -- '--cdi\|--gres' <<<"$command" | head -n 1)
  file=$(grep -o -- '--check=[^ ]*' <<<"$command" | cut -d= -f2)
  rm -f "$file"
  "$simhost" run "$hosts/mixed-partitions.host" "$launcher" "$mode" --output="$file" 2>/dev/null
  for host in mixed-partitions:0 mi300x-spx:1; do
    cases=$((cases + 1))
    want=${host#*:} start=$SECONDS status=0
    # shellcheck disable=SC2086 # the recipe's words
    out=$("$simhost" run "$hosts/${host%%:*}.host" $command 2>/dev/null) || status=$?
    first=$(head -n 1 <<<"$out")
    if ((status != want)) || { ((want == 0)) && [[ -n $out ]]; } ||
      { ((want == 1)) && [[ $first != "$file differs from what would be written now:" ]]; }; then
      echo "FAIL: the $name recipe on ${host%%:*} exited $status (want $want) and printed: $out"
      failures=$((failures + 1))
    elif [[ $name == plugin ]] && ((${#first} > rule[1] || SECONDS - start > rule[2])); then
      echo "FAIL: the plugin's first line is ${#first} long, or took $((SECONDS - start)) s"
      failures=$((failures + 1))
    fi
  done
done
echo "$((cases - failures)) passed, $failures failed"
((failures == 0)) && echo "the check recipes hold"
