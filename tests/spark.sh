#!/usr/bin/env bash
# Spark takes each worker's GPUs from queltrocm --spark, as the README sets
# it: pyspark from PyPI (pinned by hash, tests/requirements-pyspark.txt, in
# a virtual environment cached outside the tree) in local-cluster mode inside a simulated host, with the
# README's spark-defaults.conf lines, the counts of that host and a copy of
# the installed discovery script that runs the build's command. In a
# barrier stage of as many tasks as devices, all running at once, each task
# gets one address, no two the same, and together they are the host's.
# On the mixed host and the 64-partition CPX host. A pyspark that cannot be
# fetched fails the test: it does not pass or skip.
#   tests/spark.sh SIMHOST LAUNCHER README HOSTS_DIR DISCOVERY_TEMPLATE
set -euo pipefail
simhost=$1 launcher=$2 readme=$3 hosts=$4 template=$5
here=$(cd "$(dirname "$0")" && pwd)
readonly PYSPARK=3.5.10
((EUID == 0)) || { echo "needs root to make simulated hosts"; exit 77; }
[[ -x /usr/bin/python3 ]] || { echo "/usr/bin/python3 is not installed"; exit 77; }
java=$(readlink -f "$(command -v "${JAVA:-java}")")
java_home=$(dirname "$(dirname "$java")")

# shellcheck source=tests/debian_root.sh
. "$here/debian_root.sh"
cache=$(test_cache)
venv=$cache/pyspark-$PYSPARK
requirements=$here/requirements-pyspark.txt
pinned=$(sha256sum <"$requirements" | cut -d' ' -f1)
(
  # One install at a time, by the hashes the requirements pin; a virtual
  # environment is whole once marked with them, and made again when they change.
  flock 9
  if [[ $(cat "$venv/.complete" 2>/dev/null) != "$pinned" ]]; then
    rm -rf "$venv"
    echo "installing pyspark $PYSPARK from PyPI into $venv" >&2
    /usr/bin/python3 -m venv "$venv" >&2 && "$venv/bin/pip" install --quiet --require-hashes -r "$requirements" >&2 ||
      { echo "FAIL: pyspark $PYSPARK cannot be installed from PyPI by its pinned hashes"; rm -rf "$venv"; exit 1; }
    echo "$pinned" >"$venv/.complete"
  fi
) 9>"$venv.lock"

defaults=$(awk '/^<!-- spark-defaults:/ { found = 1; next }
  found && /^```/ { if (inside) exit; inside = 1; next }
  inside { print }' "$readme")
[[ -n $defaults ]] || { echo "FAIL: no spark-defaults.conf lines in $readme"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
sed "s|^exec @QUELTROCM_BINDIR@/queltrocm |exec $launcher |" "$template" >"$scratch/discovery"
chmod 0755 "$scratch/discovery"
grep -q "^exec $launcher --spark$" "$scratch/discovery" || { echo "FAIL: no command in $template"; exit 1; }
cat >"$scratch/job.py" <<'PY'
import json, sys
from pyspark import SparkConf, SparkContext, BarrierTaskContext
defaults, n = sys.argv[1], int(sys.argv[2])
conf = SparkConf().setMaster(f"local-cluster[1,{n},1024]").setAppName("queltrocm-discovery")
for line in open(defaults):
    if line.strip() and not line.startswith("#"):
        key, value = line.split(None, 1)
        conf.set(key, value.strip())
conf.set("spark.executor.memory", "512m").set("spark.ui.enabled", "false")
sc = SparkContext(conf=conf)
sc.setLogLevel("ERROR")
def task(_):
    ctx = BarrierTaskContext.get()
    got = ctx.resources()["gpu"].addresses
    # Every task holds its address until all of them run.
    ctx.barrier()
    return [list(got)]
print(json.dumps(sc.parallelize(range(n), n).barrier().mapPartitions(task).collect()))
sc.stop()
PY

failures=0
for host in mixed-partitions mi300x-cpx; do
  want=$("$simhost" run "$hosts/$host.host" "$launcher" --spark)
  count=$(python3 -c 'import json, sys; print(len(json.loads(sys.argv[1])["addresses"]))' "$want")
  # The README's lines, with this host's counts and the script's copy.
  sed -e "s|^\(spark\.[a-z.]*\.amount\) 10$|\1 $count|" -e "s|^spark.executor.cores 10$|spark.executor.cores $count|" \
    -e "s|^\(spark.worker.resource.gpu.discoveryScript\) .*|\1 $scratch/discovery|" \
    -e 's|^spark.task.resource.gpu.amount .*|spark.task.resource.gpu.amount 1|' <<<"$defaults" >"$scratch/$host.conf"
  status=0
  got=$(JAVA_HOME=$java_home timeout 600 "$simhost" run "$hosts/$host.host" "$venv/bin/python" "$scratch/job.py" \
    "$scratch/$host.conf" "$count" 2>"$scratch/$host.err" | tail -n 1) || status=$?
  if ! python3 - "$want" "$got" <<'PY'; then
import json, sys
want = json.loads(sys.argv[1])["addresses"]
tasks = json.loads(sys.argv[2])
each = [len(t) == 1 for t in tasks]
seen = [t[0] for t in tasks if t]
assert all(each), f"a task got {tasks}"
assert len(set(seen)) == len(seen), f"two tasks at once got the same address: {sorted(seen)}"
assert sorted(seen, key=int) == sorted(want, key=int), f"the tasks got {sorted(seen, key=int)}, the host has {want}"
print(f"{len(tasks)} tasks at once, each its own address of {len(want)}")
PY
    echo "FAIL: Spark on $host (exit $status):"
    tail -n 20 "$scratch/$host.err"
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "Spark $PYSPARK gives each task its own device"
