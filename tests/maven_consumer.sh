#!/usr/bin/env bash
# A user's Maven project, built offline against the installed Maven
# repository with the README's own settings file and pom, then run on a
# simulated host with no library path and no property: the jar must load
# its own copy of the library.
#   tests/maven_consumer.sh BUILD_DIR SIMHOST HOSTS_DIR VERSION README
set -euo pipefail
build=$1 simhost=$2 hosts=$3 version=$4 readme=$5
here=$(cd "$(dirname "$0")" && pwd)
command -v mvn >/dev/null || { echo "mvn is not installed (Debian package maven)"; exit 77; }
for plugin in maven-compiler-plugin maven-resources-plugin maven-jar-plugin maven-surefire-plugin; do
  [[ -d /usr/share/maven-repo/org/apache/maven/plugins/$plugin ]] || {
    echo "$plugin is not in /usr/share/maven-repo (Debian packages libmaven-compiler-plugin-java," \
      "libmaven-resources-plugin-java, libmaven-jar-plugin-java, libsurefire-java)"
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
    found && /^```xml$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$readme"
}
mkdir -p "$scratch/app/src/main/java/example"
cp "$here/maven/App.java" "$scratch/app/src/main/java/example/"
block maven-pom >"$scratch/app/pom.xml"
grep -q "<version>$version</version>" "$scratch/app/pom.xml" || { echo "the README's pom does not ask for $version"; exit 1; }
# The README's settings as they stand, but for where this test installed.
block maven-settings | sed "s|file:///usr/local/share/maven-repo|file://$repository|" >"$scratch/settings.xml"
grep -q "file://$repository" "$scratch/settings.xml" || { echo "the README's settings name no repository"; exit 1; }
(cd "$scratch/app" && mvn --batch-mode --quiet -Dstyle.color=never --settings "$scratch/settings.xml" \
  "-Dmaven.repo.local=$scratch/m2" package)

resolved=$scratch/m2/io/quelt/queltrocm/$version/queltrocm-$version.jar
cmp "$resolved" "$artifact/queltrocm-$version.jar"
output=$("$simhost" run "$hosts/two-gpus.host" java -Xcheck:jni --enable-native-access=ALL-UNNAMED \
  -cp "$scratch/app/target/app-1.jar:$resolved" example.App 2>&1)
expected='kfd true 240:0 
gpus 2
gpu 226:0&226:128
gpu 226:1&226:129'
if [[ $output != "$expected" ]]; then
  printf 'the Maven-built program said:\n%s\nexpected:\n%s\n' "$output" "$expected"
  exit 1
fi
echo "maven consumer ok"
