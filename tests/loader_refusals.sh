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
# and it is old; a live loader's, a fresh one's, another user's, a link and
# anything else stay.
work=$scratch/work
mkdir -p "$work"
for dir in 999999999-dead 999999998-fresh $$-alive 999999996-theirs; do
  mkdir -m 0700 "$work/queltrocm-$dir" && echo copy >"$work/queltrocm-$dir/libqueltrocm.so"
done
chown -R 65534:65534 "$work/queltrocm-999999996-theirs"
mkdir -m 0700 "$work/queltrocm-notes"
echo keep >"$scratch/victim"
ln -s "$scratch/victim" "$work/queltrocm-999999997-link"
touch -d '2 hours ago' "$work/queltrocm-999999999-dead" "$work/queltrocm-$$-alive" "$work/queltrocm-notes" \
  "$work/queltrocm-999999996-theirs"
touch -h -d '2 hours ago' "$work/queltrocm-999999997-link"
check 1 '"version"' "${jvm[@]}" "-Dio.quelt.management.amd.library.workdir=$work" "${main[@]}"
checks=$((checks + 1))
left=$(LC_ALL=C ls "$work" | xargs)
want="queltrocm-$$-alive queltrocm-999999996-theirs queltrocm-999999997-link queltrocm-999999998-fresh queltrocm-notes"
if [[ $left != "$want" || $(cat "$scratch/victim") != keep ]]; then
  echo "FAIL: after the load, $work holds '$left', not '$want'"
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
      for i in $(seq 400); do grep -q " $1/fuse " /proc/self/mountinfo && break; sleep 0.05; done
      shift 2; "$@"; status=$?; umount "$0/fuse" 2>/dev/null; exit $status' \
    "$scratch" "$scratch" "$lying_fs" "${jvm[@]}" "-Dio.quelt.management.amd.library.workdir=$workdir" "${main[@]}"
done

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
