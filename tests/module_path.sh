#!/usr/bin/env bash
# The jar on the module path and on the class path, inside a simulated host
# of two GPUs: the probe as a module's main class; a user's module that
# requires io.quelt.management.amd and uses the API; a user's module that
# reaches into an internal package is refused by javac; and the same jar on
# the class path.
#   tests/module_path.sh SIMHOST HOST JAVA JAR WORK_DIR
set -euo pipefail
simhost=$1 host=$2 java=$3 jar=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
javac=$(dirname "$(readlink -f "$java")")/javac
((EUID == 0)) || { echo "needs root to make simulated hosts"; exit 77; }
rm -rf "$work"
mkdir -p "$work"
failures=0
check() { # NAME EXPECTED-PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "ok: $1"; else echo "FAIL: $1"; echo "$3"; failures=$((failures + 1)); fi
}
access=--enable-native-access=io.quelt.management.amd
got=$("$simhost" run "$host" "$java" "$access" -p "$jar" -m io.quelt.management.amd/io.quelt.management.amd.Probe 2>&1 || true)
check "the probe runs as the module's main class" $'GPUs: 2\n' "$got"
"$javac" --release 17 -p "$jar" -d "$work/consumer" "$here/module/consumer/module-info.java" \
  "$here/module/consumer/app/Main.java"
got=$("$simhost" run "$host" "$java" "$access" -p "$jar:$work/consumer" -m consumer/app.Main 2>&1 || true)
check "a user's module gets the compute devices and their rules" $'compute devices: 2\nc 240:0 rw\nc 226:0 rw' "$got"
check "a user's module loads the natives" "natives: 2 GPUs" "$got"
if got=$("$javac" --release 17 -p "$jar" -d "$work/reach" "$here/module/reach/module-info.java" \
  "$here/module/reach/app/Reach.java" 2>&1); then
  echo "FAIL: a user's module compiled against an internal package"
  failures=$((failures + 1))
else
  check "an internal package is not exported to a user's module" "does not export" "$got"
fi
got=$("$simhost" run "$host" "$java" --enable-native-access=ALL-UNNAMED -cp "$jar" io.quelt.management.amd.Probe 2>&1 || true)
check "the jar on the class path" $'GPUs: 2\n' "$got"
rm -rf "$work"
echo "module path: $failures failed"
((failures == 0))
