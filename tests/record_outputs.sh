#!/usr/bin/env bash
# Records what the probe prints on every example host, for each of the
# command lines in tests/outputs/commands, into tests/outputs/HOST.out:
# "### queltrocm ARGS", standard output, "### exit N", "### stderr",
# standard error. The version is written as @VERSION@. OutputsTest compares
# the probe with these files exactly; run this (as root) only for a change
# of output that is meant, and say it in the CHANGELOG.
#   tests/record_outputs.sh BUILD_DIR [HOST...]
set -euo pipefail
build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
hosts_dir=$here/../hosts
((EUID == 0)) || { echo "needs root to make simulated hosts" >&2; exit 77; }
jar=$(realpath "$build/queltrocm.jar")
simhost=$(realpath "$build/queltrocm-simhost")
if (($# == 0)); then
  set -- $(cd "$hosts_dir" && ls -- *.host | sed 's/\.host$//')
fi
for host in "$@"; do
  out=$here/outputs/$host.out
  : >"$out"
  while IFS= read -r args; do
    [[ -z $args || $args == \#* ]] && continue
    [[ $args == - ]] && args=
    status=0
    # shellcheck disable=SC2086
    # The tests' own PCI ID database and CPUs: the outputs do not hang on whether this host has
    # pci.ids, nor on its CPUs.
    "$simhost" run "$hosts_dir/$host.host" java "-Dio.quelt.management.amd.pciIds=$here/pci.ids" \
      "-Dio.quelt.management.amd.cpuTopology=$here/cpus/two-sockets" -jar "$jar" $args >"$out.stdout" 2>"$out.stderr" || status=$?
    version=$(java -jar "$jar" --version | sed -n '1s/^queltrocm //p')
    {
      echo "### queltrocm $args"
      sed -e "s/^queltrocm $version, uid /queltrocm @VERSION@, uid /" \
        -e "s/^  \"version\": \"$version\",\$/  \"version\": \"@VERSION@\",/" "$out.stdout"
      echo "### exit $status"
      echo "### stderr"
      grep -v '^queltrocm: this host mounts no cgroup v1 devices controller' "$out.stderr" || true
    } >>"$out"
  done <"$here/outputs/commands"
  rm -f "$out.stdout" "$out.stderr"
  echo "recorded $out"
done
