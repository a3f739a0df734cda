#!/usr/bin/env bash
# The loader uses the jar's own copy or fails, and says why: never another
# libqueltrocm.so from java.library.path behind the user's back (a marker
# library waits there), never a work directory on a FUSE file system (whose
# server decides what each read returns), and it removes what a killed
# loader of the same user left. Each case runs in a mount namespace of its
# own.
#   tests/loader_refusals.sh JAVA JAR MARKER_DIR LYING_FS|none
set -uo pipefail
java=$1 jar=$2 marker=$3 lying_fs=$4
if ((EUID != 0)); then
  echo "needs root: the cases mount file systems in a namespace of their own"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf --one-file-system "$scratch"' EXIT
# The probe, whose report needs the library; JVM options go between the two.
jvm=("$java" -XX:-UsePerfData "-Djava.library.path=$marker")
main=(-cp "$jar" io.quelt.management.amd.Probe --json)

# shellcheck source=tests/check.sh
. "$(dirname "$0")/check.sh"
# The marker library, loaded, fails every check.
forbidden="MARKER LIBRARY LOADED"
# in_namespace SCRIPT ARG...: SCRIPT in a mount namespace of its own.
in_namespace() {
  unshare --mount --propagation private bash -c "$@"
}
nofallback='java.library.path: not searched, since this jar carries its own copy for this host'

# A full temporary directory (a tmpfs, as /tmp often is): the copy cannot be
# written, and nothing stands in for it. Not /tmp itself, which may hold
# this build.
tmp=$scratch/tmp
mkdir "$tmp"
check 3 "cannot write the copy.*$nofallback" in_namespace \
  'mount -t tmpfs -o size=64k full "$0" && head -c 1m /dev/zero >"$0/fill" 2>/dev/null; "$@"' "$tmp" \
  "${jvm[@]}" "-Djava.io.tmpdir=$tmp" "${main[@]}"
# One mounted noexec.
check 3 "mounted noexec.*$nofallback" in_namespace 'mount -t tmpfs -o noexec noexec "$0" && "$@"' "$tmp" \
  "${jvm[@]}" "-Djava.io.tmpdir=$tmp" "${main[@]}"
# Asked for by its property, java.library.path is searched, and nothing else.
checks=$((checks + 1))
output=$("${jvm[@]}" -Dio.quelt.management.amd.library.search=java.library.path "${main[@]}" 2>&1)
if [[ $output != *"MARKER LIBRARY LOADED"* ]]; then
  echo "FAIL: -Dio.quelt.management.amd.library.search=java.library.path did not load it: $output"
  failures=$((failures + 1))
fi
check 3 "the one value it takes is java.library.path" \
  "${jvm[@]}" -Dio.quelt.management.amd.library.search=yes "${main[@]}"

# What a killed loader of this user left: removed once its process is gone
# and it is old; a live loader's, a fresh one's and anything else stay.
work=$scratch/work
copies=$work/queltrocm-copies-0
mkdir -p "$work" "$copies/999999999-dead" "$copies/999999998-fresh" "$copies/$$-alive" "$copies/notes"
chmod 0700 "$copies"
for dir in 999999999-dead 999999998-fresh $$-alive; do echo copy >"$copies/$dir/libqueltrocm.so"; done
echo keep >"$scratch/victim"
ln -s "$scratch/victim" "$copies/999999997-link"
touch -d '2 hours ago' "$copies/999999999-dead" "$copies/$$-alive" "$copies/notes"
touch -h -d '2 hours ago' "$copies/999999997-link"
check 1 '"version"' "${jvm[@]}" "-Dio.quelt.management.amd.library.workdir=$work" "${main[@]}"
checks=$((checks + 1))
left=$(ls "$copies" | xargs)
if [[ $left != "$$-alive 999999997-link 999999998-fresh notes" || $(cat "$scratch/victim") != keep ]]; then
  echo "FAIL: after the load, $copies holds '$left'"
  failures=$((failures + 1))
fi
# Another user's directory of that name is not used, nor touched.
rm -rf "$copies" && mkdir -m 0700 "$copies" "$copies/999999999-dead" && touch -d '2 hours ago' "$copies/999999999-dead"
chown -R 65534:65534 "$copies"
check 1 '"version"' "${jvm[@]}" "-Dio.quelt.management.amd.library.workdir=$work" "${main[@]}"
checks=$((checks + 1))
if [[ $(ls "$copies") != 999999999-dead || -n $(ls "$work" | grep -v queltrocm-copies-0) ]]; then
  echo "FAIL: another user's $copies was used, or a copy was left: $(ls -R "$work")"
  failures=$((failures + 1))
fi

# A work directory on a FUSE file system that says root owns everything,
# and on a link to it.
if [[ $lying_fs == none ]]; then
  echo "no FUSE case: libfuse3-dev was not installed when this was built"
  exit 77
fi
# shellcheck disable=SC2016
for workdir in "$scratch/fuse/work" "$scratch/link"; do
  check 3 "is on a FUSE file system \(fuse\.[a-z_]*lying_fs at $scratch/fuse\), whose server decides what each read returns.*$nofallback" \
    in_namespace 'mkdir -p "$1/fuse" && ln -sfn "$1/fuse/work" "$1/link" && "$2" "$1/fuse" -f 2>/dev/null &
      for i in $(seq 100); do grep -q " $1/fuse " /proc/self/mountinfo && break; sleep 0.05; done
      shift 2; "$@"; status=$?; umount "$0/fuse" 2>/dev/null; exit $status' \
    "$scratch" "$scratch" "$lying_fs" "${jvm[@]}" "-Dio.quelt.management.amd.library.workdir=$workdir" "${main[@]}"
done

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
