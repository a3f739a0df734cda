#!/usr/bin/env bash
# queltrocm-simhost's exit status and messages: the command's own status
# passes through; the tool's own failures are 125, no privilege 77.
#   tests/simhost_cli.sh SIMHOST HOSTS_DIR
set -uo pipefail
simhost=$1
hosts=$2
if ((EUID != 0)); then
  echo "needs root: the cases compare a privileged run with an unprivileged one"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'node /dev/kfd 1:+5\n' >"$scratch/bad.host"
install -m 0600 "$hosts/none.host" "$scratch/private.host"
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# shellcheck source=tests/check.sh
. "$(dirname "$0")/check.sh"

check 0 "" "$simhost" run "$hosts/none.host" true
check 3 "" "$simhost" run "$hosts/none.host" -- sh -c 'exit 3'
check 125 "usage" "$simhost" run "$hosts/none.host" --
check 3 "" "$simhost" run "$hosts/none.host" sh -c 'exit 3'
check 125 "" "$simhost" run "$hosts/none.host" sh -c 'exit 125'
check 127 "cannot run /nonexistent" "$simhost" run "$hosts/none.host" /nonexistent
check 126 "cannot run /etc" "$simhost" run "$hosts/none.host" /etc
check 125 "No such file" "$simhost" run "$scratch/missing.host" true
check 125 "a directory" "$simhost" run "$hosts" true
check 125 "host line 1 \(node /dev/kfd 1:\+5\).*decimal digits" "$simhost" run "$scratch/bad.host" true
check 125 "not inside a simulated host" "$simhost" apply "$hosts/none.host"
check 125 "usage" "$simhost" frobnicate "$hosts/none.host"
check 125 "usage" "$simhost" run "$hosts/none.host"
check 0 "Usage: queltrocm-simhost run HOST" "$simhost" --help
# A host file is read up to a bound, never whole: /dev/zero has no end.
check 125 "cannot read /dev/zero: larger than 1 MiB" timeout 20 "$simhost" run /dev/zero true
# A directory mounted into the host is never emptied, by remove or by apply.
mkdir "$scratch/real" && echo keep >"$scratch/real/file"
for how in 'printf "remove /dev/extra\n" | "$0" add -' '"$0" apply "$1"'; do
  check 125 "will not remove extra: a mount point" "$simhost" run "$hosts/none.host" \
    sh -c "mkdir /dev/extra && mount --bind \"\$2\" /dev/extra && $how" "$simhost" "$hosts/none.host" "$scratch/real"
  check 0 "" test "$(cat "$scratch/real/file")" = keep
done
# A NUL in a path, or a base entry taken: exit 125, the line named, nothing
# made outside the tree (or in it).
mkdir "$scratch/canary" && touch "$scratch/canary/victim" "$scratch/canary/victim2"
printf 'node /dev/kfd 240:0\nfile /dev/..\0%s/escape written\nremove /dev/..\0%s/victim\nmode /dev/..\0%s/victim2 4777\n' \
  "$scratch/canary" "$scratch/canary" "$scratch/canary" >"$scratch/nul.host"
check 125 'host line 2 \(file /dev/\.\.\\x00.*holds a control character' "$simhost" run "$scratch/nul.host" true
check 0 "" test "$(ls "$scratch/canary" | xargs)" = "victim victim2"
check 0 "" test "$(stat -c %a "$scratch/canary/victim2")" = 644
printf 'remove /dev/null\nlink /dev/null %s\n' "$scratch/canary/victim" >"$scratch/base.host"
check 125 "host line 1 \(remove /dev/null\): /dev/null is an entry every simulated host has" \
  "$simhost" run "$scratch/base.host" sh -c 'echo x >/dev/null'
check 0 "" test ! -s "$scratch/canary/victim"
# Each tree's tmpfs is bounded: a description that makes more than it holds
# fails (ENOSPC, exit 125), and the bound is digits and a unit, never more
# mount options.
{
  echo "kfdcpu 0 cores=8"
  for i in $(seq 1 64); do echo "kfdgpu $i pci=0000:$(printf %02x "$i"):00.0 render=$((127 + i)) cpu=0"; done
  echo "xgmi 1-64"
} >"$scratch/mesh.host"
check 125 "No space left on device" env QUELTROCM_SIMHOST_SIZE=1m "$simhost" run "$scratch/mesh.host" true
check 0 "" env QUELTROCM_SIMHOST_SIZE=64m "$simhost" run "$scratch/mesh.host" true
for size in 1m,uid=65534 "" 12x m 1m2; do
  check 125 "QUELTROCM_SIMHOST_SIZE is a size such as 256m" env QUELTROCM_SIMHOST_SIZE="$size" \
    "$simhost" run "$hosts/none.host" true
done
# p2p links in time linear in the links made: 128 GPU nodes (16,256 links)
# took minutes when each link rescanned its CPU node's links.
{
  echo "kfdcpu 0 cores=8"
  echo "kfdcpu 1 cores=8"
  echo "kfdlink 0 1 2 21"
  echo "kfdlink 1 0 2 21"
  for i in $(seq 2 129); do echo "kfdgpu $i pci=0000:$(printf %02x "$i"):00.0 render=$((126 + i)) cpu=$((i % 2))"; done
  echo "p2p 2-129"
} >"$scratch/p2p.host"
start=$(date +%s)
check 0 "" "$simhost" run "$scratch/p2p.host" true
check 0 "" test $(($(date +%s) - start)) -lt 30
check 77 "needs root" "${nobody[@]}" "$simhost" run "$hosts/none.host" true
check 77 "needs root" "${nobody[@]}" "$simhost" run "$scratch/private.host" true
check 77 "needs root" "${nobody[@]}" "$simhost" run "$scratch/missing.host" true

echo "$((checks - failures)) passed, $failures failed"
((failures == 0))
