#!/usr/bin/env bash
# The command's launcher hands the JVM the installed library and the jar's
# class-data archive only where nobody but root or the user can have changed
# them, finds its jar through a link to itself, and passes the user's own JVM
# options. A stand-in java ($JAVA) prints the arguments it was given.
#   tests/launcher.sh LAUNCHER   (bin/queltrocm of the build tree)
set -uo pipefail
launcher=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
# shellcheck source=tests/check.sh
. "$(dirname "$0")/check.sh"

cat >"$scratch/java" <<'JAVA'
#!/bin/sh
# A dump is noted beside its archive, and makes it. Its version is $VERSION's.
case " $* " in
  *" -XshowSettings:properties -version "*)
    printf 'Property settings:\n    java.runtime.version = 9.0.1\n    java.version = %s.0.1\n    java.version.date = 2027-01-19\n' \
      "${VERSION:-17}" >&2
    exit 0 ;;
  *" -Xshare:dump "*)
    for argument in "$@"; do
      case $argument in -XX:SharedArchiveFile=*) echo "$*" >"${argument#*=}" ;; esac
    done
    exit 0 ;;
esac
for argument in "$@"; do printf '[%s]\n' "$argument"; done
JAVA
chmod 0755 "$scratch/java"
export JAVA=$scratch/java
unset QUELTROCM_JAVA_OPTIONS

# fresh: an install of its own in $scratch/N, as the build lays it out.
n=0
fresh() {
  n=$((n + 1))
  dir=$scratch/$n
  mkdir -m 0755 "$dir"
  install -m 0755 "$launcher" "$dir/queltrocm"
  install -m 0644 /dev/null "$dir/queltrocm.jar"
  install -m 0644 /dev/null "$dir/libqueltrocm.so"
  install -m 0444 /dev/null "$dir/queltrocm.jsa"
}
library() { echo "\[-Dio.quelt.management.amd.library=$1\]"; }
archive() { echo "\[-XX:SharedArchiveFile=$1\]"; }
# no PATTERN COMMAND...: COMMAND's output holds no match of PATTERN.
no() {
  local pattern=$1
  shift
  checks=$((checks + 1))
  if "$@" 2>&1 | grep -Eq -- "$pattern"; then
    echo "FAIL: $* said /$pattern/"
    failures=$((failures + 1))
  fi
}

fresh
check 0 "$(archive "$dir/queltrocm.jsa").*$(library "$dir/libqueltrocm.so").*\[-jar\]
\[$dir/queltrocm.jar\]
\[--json\]
$" "$dir/queltrocm" --json
# By a relative name, from its own directory.
# shellcheck disable=SC2016
check 0 "$(library "$dir/libqueltrocm.so").*\[$dir/queltrocm.jar\]" sh -c 'cd "$0" && ./queltrocm' "$dir"
# Through a link from elsewhere, the jar and the library beside the real one.
ln -s "$dir/queltrocm" "$scratch/link"
check 0 "$(library "$dir/libqueltrocm.so").*\[$dir/queltrocm.jar\]" "$scratch/link"

# Each way another user could have changed a file, and the file is not used.
for change in "chmod g+w libqueltrocm.so" "chmod o+w libqueltrocm.so" "chmod 0775 ." "chmod 0757 ."; do
  fresh
  (cd "$dir" && $change)
  no "library=" "$dir/queltrocm"
done
for change in "chmod g+w queltrocm.jsa" "chmod o+w queltrocm.jsa" "chmod 0775 ."; do
  fresh
  (cd "$dir" && $change)
  no "SharedArchiveFile" "$dir/queltrocm"
done
# An archive made for this jar is passed; one made for the jar where the
# install was staged, before it moved here, is not: the JVM would refuse it
# and share nothing.
fresh
echo "$dir/queltrocm.jar" >"$dir/queltrocm.jsa.jar"
check 0 "$(archive "$dir/queltrocm.jsa")" "$dir/queltrocm"
echo "$scratch/stage$dir/queltrocm.jar" >"$dir/queltrocm.jsa.jar"
no "SharedArchiveFile" "$dir/queltrocm"
# Nor one made for another jar at this path: an upgrade's, or one whose time
# a package tool changed.
printf '%s\n%s\n' "$dir/queltrocm.jar" "$(stat -c '%s %Y' "$dir/queltrocm.jar")" >"$dir/queltrocm.jsa.jar"
check 0 "$(archive "$dir/queltrocm.jsa")" "$dir/queltrocm"
touch -d @1000000000 "$dir/queltrocm.jar"
no "SharedArchiveFile" "$dir/queltrocm"
# An install's layout, the jar below ../share: a package's archive, made
# where the jar lies with no note of it, is passed as it stands.
tree=$scratch/tree
mkdir -p -m 0755 "$tree/bin" "$tree/share" "$tree/share/java"
sed 's|^jar=\$here/.*|jar=$here/../share/java/queltrocm.jar|' "$launcher" >"$tree/bin/queltrocm"
chmod 0755 "$tree/bin/queltrocm"
install -m 0644 /dev/null "$tree/share/java/queltrocm.jar"
install -m 0444 /dev/null "$tree/share/java/queltrocm.jsa"
check 0 "$(archive "$tree/bin/../share/java/queltrocm.jsa")" "$tree/bin/queltrocm"
# With the classes the build listed beside the command, the user who owns
# the jar's directory makes the archive anew, for the jar where it lies now,
# and it is passed from then on; nobody else writes there.
fresh
echo "$scratch/stage$dir/queltrocm.jar" >"$dir/queltrocm.jsa.jar"
install -m 0644 /dev/null "$dir/queltrocm.jsa.classes"
if ((EUID == 0)); then
  no "SharedArchiveFile" setpriv --reuid=65534 --regid=65534 --clear-groups "$dir/queltrocm"
  checks=$((checks + 1))
  if [[ -s $dir/queltrocm.jsa ]] || [[ -n $(find "$dir" -name '.queltrocm*') ]]; then
    echo "FAIL: a user who does not own $dir wrote there"
    failures=$((failures + 1))
  fi
fi
check 0 "$(archive "$dir/queltrocm.jsa")" "$dir/queltrocm"
check 0 "^-Xshare:dump -XX:SharedClassListFile=$dir/queltrocm.jsa.classes -XX:SharedArchiveFile=$dir/.queltrocm.jsa.* -cp $dir/queltrocm.jar
$" cat "$dir/queltrocm.jsa"
check 0 "^$dir/queltrocm.jar
$(stat -c '%s %Y' "$dir/queltrocm.jar")
$(stat -L -c '%i %s %Y' "$JAVA")
17
$" cat "$dir/queltrocm.jsa.jar"
no "queltrocm" find "$dir" -name '.queltrocm*'
# Made by this JVM, older than Java 24: the jar by its main class, and no
# manifest read. From Java 24 on, or by a JVM the note does not name, as
# java -jar, whose manifest allows the native library.
check 0 "$(archive "$dir/queltrocm.jsa").*\[-cp\].\[$dir/queltrocm.jar\].\[io.quelt.management.amd.Probe\].\[--json\]
$" "$dir/queltrocm" --json
note=$(cat "$dir/queltrocm.jsa.jar")
for version in 24 25 "" 9 x17; do
  printf '%s\n' "${note%$'\n'*}" "$version" >"$dir/queltrocm.jsa.jar"
  check 0 "$(archive "$dir/queltrocm.jsa").*\[-jar\].\[$dir/queltrocm.jar\].\[--json\]
$" "$dir/queltrocm" --json
done
printf '%s\n' "${note%%$'\n'*}" "$(stat -c '%s %Y' "$dir/queltrocm.jar")" "" 17 >"$dir/queltrocm.jsa.jar"
check 0 "$(archive "$dir/queltrocm.jsa").*\[-jar\]" "$dir/queltrocm"
# By another JVM (a JDK updated since): the JVM would refuse it and share
# nothing. The owner makes it anew; another user runs with the JDK's own.
printf '%s\n' "$note" >"$dir/queltrocm.jsa.jar"
cp -p "$JAVA" "$scratch/java.new"
touch -d @1000000000 "$scratch/java.new"
if ((EUID == 0)); then
  no "SharedArchiveFile" env JAVA="$scratch/java.new" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$dir/queltrocm"
fi
check 0 "$(archive "$dir/queltrocm.jsa").*\[-cp\]" env JAVA="$scratch/java.new" "$dir/queltrocm"
check 0 "^$(stat -c '%i %s %Y' "$scratch/java.new")
$" sed -n 3p "$dir/queltrocm.jsa.jar"
# Where that JVM is found on PATH, as exec finds it.
check 0 "$(archive "$dir/queltrocm.jsa").*\[-cp\]" env -u JAVA -u JAVA_HOME \
  PATH="$scratch/none:$scratch/bin:$PATH" sh -c 'mkdir -p "$1" && ln -sf "$2" "$1/java" && exec "$3"' \
  sh "$scratch/bin" "$scratch/java.new" "$dir/queltrocm"
check 0 "$(archive "$dir/queltrocm.jsa").*\[-cp\]" "$dir/queltrocm"
# Made anew by a JVM of Java 24, it is noted so, and the jar runs as java -jar.
cp -p "$JAVA" "$scratch/java.24"
touch -d @1100000000 "$scratch/java.24"
check 0 "$(archive "$dir/queltrocm.jsa").*\[-jar\]" env JAVA="$scratch/java.24" VERSION=24 "$dir/queltrocm"
check 0 "^24
$" sed -n 4p "$dir/queltrocm.jsa.jar"
# A link is judged by what it leads to: a file in a directory anyone can
# write is refused, one in a safe directory is used by its real path.
fresh
mkdir -m 1777 "$scratch/open"
install -m 0644 /dev/null "$scratch/open/libqueltrocm.so"
ln -sf "$scratch/open/libqueltrocm.so" "$dir/libqueltrocm.so"
no "library=" "$dir/queltrocm"
fresh
mkdir -m 0755 "$scratch/safe"
install -m 0644 /dev/null "$scratch/safe/libqueltrocm.so.0"
ln -sf "$scratch/safe/libqueltrocm.so.0" "$dir/libqueltrocm.so"
check 0 "$(library "$scratch/safe/libqueltrocm.so.0")" "$dir/queltrocm"
# None at all: the JVM runs without them.
fresh
rm "$dir/libqueltrocm.so" "$dir/queltrocm.jsa"
no "library=|SharedArchiveFile" "$dir/queltrocm"
check 0 "\[-jar\]" "$dir/queltrocm"
# Another user's file, where root can make one.
if ((EUID == 0)); then
  fresh
  chown 65534 "$dir/libqueltrocm.so" "$dir/queltrocm.jsa"
  no "library=|SharedArchiveFile" "$dir/queltrocm"
else
  echo "not root: another user's file is not tried"
fi

# A jar that another user could have changed is not run at all: its code
# would run as this user.
for change in "chmod g+w queltrocm.jar" "chmod o+w queltrocm.jar" "chmod 0777 ." "chmod 0775 ."; do
  fresh
  (cd "$dir" && $change)
  check 3 "^queltrocm: will not run $dir/queltrocm.jar: .*others may write it" "$dir/queltrocm" --json
done
if ((EUID == 0)); then
  fresh
  chown 65534 "$dir/queltrocm.jar"
  check 3 "^queltrocm: will not run $dir/queltrocm.jar: it, or its directory, belongs to another user" \
    "$dir/queltrocm"
fi

# The user's own options are words, never file names to expand: a "*"
# among them reaches the JVM as it stands, whatever the directory holds.
fresh
touch -- "$dir/-Dx=planted" "$dir/-Dy=1"
check 0 "\[-Dx=\*\].\[-Dy=\?\]..*\[-jar\]" sh -c 'cd "$1" && QUELTROCM_JAVA_OPTIONS="-Dx=* -Dy=?" ./queltrocm' \
  sh "$dir"

# A watch gets the units' small heap and serial collector, unless the
# user's options choose a heap or a collector.
fresh
check 0 "\[-XX:-UsePerfData\].\[-Xmx32m\].\[-XX:\+UseSerialGC\]..*\[--watch\]" \
  "$dir/queltrocm" --cdi --output=/etc/cdi/amd.json --watch
check 0 "\[-XX:-UsePerfData\].\[-XX:\+UseSerialGC\].\[-Xmx64m\]..*\[--watch\]" \
  env QUELTROCM_JAVA_OPTIONS=-Xmx64m "$dir/queltrocm" --cdi --output=/etc/cdi/amd.json --watch
check 0 "\[-XX:-UsePerfData\].\[-Xmx32m\].\[-XX:\+UseG1GC\]..*\[--watch\]" \
  env QUELTROCM_JAVA_OPTIONS=-XX:+UseG1GC "$dir/queltrocm" --gres --output=/etc/slurm/gres.conf --watch
# A command run once keeps the JVM's own heap.
no "Xmx|SerialGC" "$dir/queltrocm" --cdi

# The user's own options, each a word, after the command's and before -jar.
fresh
check 0 "\[-XX:-UsePerfData\]
\[-Xmx32m\]
\[-XX:\+UseSerialGC\]
.*\[-jar\]" env QUELTROCM_JAVA_OPTIONS="-Xmx32m -XX:+UseSerialGC" "$dir/queltrocm"
# Arguments reach the probe as they were, blanks and all.
check 0 "\[--output=a b\]
\[\*\]
$" "$dir/queltrocm" "--output=a b" "*"

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
