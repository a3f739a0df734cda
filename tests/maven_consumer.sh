#!/usr/bin/env bash
# A user's Maven project, built offline against the installed Maven
# repository, then run on a simulated host with no library path and no
# property: the jar must load its own copy of the library.
#   tests/maven_consumer.sh BUILD_DIR SIMHOST HOSTS_DIR VERSION
set -euo pipefail
build=$1 simhost=$2 hosts=$3 version=$4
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

mkdir -p "$scratch/app/src/main/java/example"
cp "$here/maven/App.java" "$scratch/app/src/main/java/example/"
sed "s|@VERSION@|$version|" "$here/maven/pom.xml.in" >"$scratch/app/pom.xml"
sed -e "s|@LOCAL@|$scratch/m2|" -e "s|@REPOSITORY@|$repository|" "$here/maven/settings.xml.in" >"$scratch/settings.xml"
(cd "$scratch/app" && mvn --batch-mode --quiet -Dstyle.color=never --settings "$scratch/settings.xml" package)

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
