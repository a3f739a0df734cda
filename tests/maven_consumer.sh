#!/usr/bin/env bash
# A user's Maven project, built offline against the installed Maven
# repository with the README's own settings file, pom and commands
# (mvn clean package, then java), run on a simulated host with no library
# path and no property: the jar must load its own copy of the library.
#   tests/maven_consumer.sh BUILD_DIR SIMHOST HOSTS_DIR VERSION README
set -euo pipefail
build=$1 simhost=$2 hosts=$3 version=$4 readme=$5
here=$(cd "$(dirname "$0")" && pwd)
command -v mvn >/dev/null || { echo "mvn is not installed (Debian package maven)"; exit 77; }
for plugin in maven-clean-plugin maven-compiler-plugin maven-resources-plugin maven-jar-plugin \
  maven-surefire-plugin; do
  [[ -d /usr/share/maven-repo/org/apache/maven/plugins/$plugin ]] || {
    echo "$plugin is not in /usr/share/maven-repo (Debian packages libmaven-clean-plugin-java," \
      "libmaven-compiler-plugin-java, libmaven-resources-plugin-java, libmaven-jar-plugin-java, libsurefire-java)"
    exit 77
  }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
repository=$scratch/prefix/share/maven-repo
artifact=$repository/io/quelt/queltrocm/$version
for file in "queltrocm-$version.jar" "queltrocm-$version.pom" "queltrocm-$version-sources.jar" \
  "queltrocm-$version-javadoc.jar"; do
  [[ -f $artifact/$file && -f $artifact/$file.sha1 ]] || { echo "not installed: $artifact/$file (and .sha1)"; exit 1; }
done

# block NAME: the README's code block after its "<!-- NAME:" marker.
block() {
  awk -v marker="<!-- $1:" 'index($0, marker) == 1 { found = 1; next }
    found && /^```(xml|sh|java)$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$readme"
}
mkdir -p "$scratch/app/src/main/java/example" "$scratch/home/.m2"
block maven-app >"$scratch/app/src/main/java/example/App.java"
block maven-pom >"$scratch/app/pom.xml"
grep -q "<version>$version</version>" "$scratch/app/pom.xml" || { echo "the README's pom does not ask for $version"; exit 1; }
# The README's settings as they stand, in a home of this test's own, but
# for where this test installed.
block maven-settings | sed "s|file:///usr/local/share/maven-repo|file://$repository|" >"$scratch/home/.m2/settings.xml"
grep -q "file://$repository" "$scratch/home/.m2/settings.xml" || { echo "the README's settings name no repository"; exit 1; }
block maven-run >"$scratch/run.sh"
grep -q '^mvn clean package$' "$scratch/run.sh" || { echo "the README's commands do not build with mvn clean package"; exit 1; }
# Something to clean: what an earlier build would have left.
mkdir -p "$scratch/app/target/classes/stale" && touch "$scratch/app/target/stale-marker"
# The README's commands as they stand, in the app's directory, with that
# home (Maven takes user.home, not HOME) on a simulated host.
output=$(cd "$scratch/app" && HOME=$scratch/home MAVEN_OPTS="-Duser.home=$scratch/home" \
  MAVEN_ARGS="--batch-mode --quiet -Dstyle.color=never" \
  "$simhost" run "$hosts/mixed-partitions.host" bash -euo pipefail -c 'mvn() { command mvn $MAVEN_ARGS "$@" >&2; }
    . "$1"' run "$scratch/run.sh" 2>"$scratch/errors") ||
  { printf 'the README commands failed:\n%s\n' "$output$(cat "$scratch/errors")"; exit 1; }
[[ ! -e $scratch/app/target/stale-marker ]] || { echo "mvn clean package left target/ as it was"; exit 1; }
resolved=$scratch/home/.m2/repository/io/quelt/queltrocm/$version/queltrocm-$version.jar
cmp "$resolved" "$artifact/queltrocm-$version.jar"
# Every compute device of the mixed host, the choice, and its CDI file.
expected_start='device 0: GPU 0 0000:05:00.0, CDI name amd.com/gpu=0000:05:00.0-p0
device 1: GPU 0 0000:05:00.0, CDI name amd.com/gpu=0000:05:00.0-p1'
expected_devices='device 9: GPU 2 0000:46:00.0
chosen [0, 1]'
if [[ $output != "$expected_start"* || $output != *"$expected_devices"* ]] ||
  ! printf '%s\n' "$output" | sed -n '/^chosen/,$p' | sed 1d | python3 -c '
import json, sys
v = json.load(sys.stdin)
names = [d["name"] for d in v["devices"]]
sys.exit(0 if names == ["0", "0000:05:00.0-p0", "1", "0000:05:00.0-p1"] else 1)'; then
  printf 'the Maven-built program said:\n%s\n' "$output$(cat "$scratch/errors")"
  exit 1
fi
echo "maven consumer ok"
