#!/usr/bin/env bash
# The Debian package, built the Debian way and installed as a fleet does:
# dpkg-buildpackage -b builds queltrocm, libqueltrocm0 and libqueltrocm-dev
# from a clean copy of the tree; lintian finds no error and no warning (the
# overrides give their reasons); in a fresh Debian 12 root made by
# mmdebstrap, apt-get installs the packages with their dependencies from
# the mirror; there the command lists a simulated host exactly as the build
# tree's does, its class-data archive is in use (-Xshare:on), the CDI unit
# is enabled; and apt-get purge leaves no file of the packages behind.
#   tests/debian_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$1 build=$2
here=$(cd "$(dirname "$0")" && pwd)
((EUID == 0)) || { echo "needs root (a Debian root, simulated hosts)"; exit 77; }
for tool in dpkg-buildpackage dh lintian mmdebstrap; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (Debian: dpkg-dev debhelper lintian mmdebstrap)"; exit 77; }
done
# shellcheck source=tests/teardown.sh
. "$here/teardown.sh"
# shellcheck source=tests/debian_root.sh
. "$here/debian_root.sh"
scratch=$(mktemp -d)
trap 'findmnt -rno TARGET | grep "^$scratch/" | sort -r | xargs -r umount -l; remove_scratch "$scratch"' EXIT

# A clean copy of the tree: no build directory, no repository.
mkdir "$scratch/src"
tar -C "$source" --exclude=./build --exclude='./build-*' --exclude=./.git --exclude='./obj-*' -cf - . |
  tar -xf - -C "$scratch/src"
# Four jobs, as ctest counts this test: other suites run at once, with bounds on how long a read may take.
if ! (cd "$scratch/src" && DEB_BUILD_OPTIONS="parallel=4" dpkg-buildpackage -b -us -uc) \
  >"$scratch/build.log" 2>&1; then
  echo "FAIL: dpkg-buildpackage:"; tail -n 30 "$scratch/build.log"; exit 1
fi
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
debs=()
for package in queltrocm libqueltrocm0 libqueltrocm-dev; do
  deb=$scratch/${package}_${version}_$(dpkg --print-architecture).deb
  [[ -f $deb ]] || { echo "FAIL: no $deb"; exit 1; }
  debs+=("$deb")
done
failures=0
lint=0
said=$(lintian --fail-on error,warning "$scratch"/*.changes 2>&1) || lint=$?
said=$(grep -v '^running with root privileges' <<<"$said" || true)
if ((lint != 0)) || [[ -n $said ]]; then
  echo "FAIL: lintian (exit $lint) says: $said"; failures=$((failures + 1))
fi

# A fresh Debian 12 root that installs with apt, from the machine's mirror.
status=0
tarball=$(DEBIAN_ROOT_VARIANT=apt debian_root bookworm amd64 apt findutils) || status=$?
((status == 0)) || exit "$status"
root=$scratch/root
mkdir "$root"
mount -t tmpfs -o size=3g,mode=0755 queltrocm-deb "$root"
tar -xf "$tarball" -C "$root"
root_mounts "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service starts in the root (no systemd runs there anyway).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 0755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/root/debs"
cp "${debs[@]}" "$root/root/debs/"
cp "$here/pci.ids" "$root/root/pci.ids"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }
if ! in_root sh -c 'apt-get -q update && apt-get -q install -y --no-install-recommends /root/debs/*.deb' \
  >"$scratch/install.log" 2>&1; then
  echo "FAIL: apt-get install in a fresh Debian 12 root:"; tail -n 20 "$scratch/install.log"; exit 1
fi

# The installed command answers as the build tree's does.
for host in mixed-partitions three-gpus; do
  want=$(QUELTROCM_JAVA_OPTIONS="-Dio.quelt.management.amd.pciIds=$here/pci.ids" \
    "$build/queltrocm-simhost" run "$source/hosts/$host.host" "$build/queltrocm" --list 2>&1 || true)
  got=$(in_root env QUELTROCM_JAVA_OPTIONS=-Dio.quelt.management.amd.pciIds=/root/pci.ids \
    queltrocm-simhost run "/usr/share/queltrocm/hosts/$host.host" queltrocm --list 2>&1 || true)
  if [[ $got != "$want" ]]; then
    echo "FAIL: the installed queltrocm --list on $host:"; diff <(echo "$want") <(echo "$got") || true
    failures=$((failures + 1))
  fi
done
# The archive postinst made is the one the command maps, as it stands, for
# a user who could not make it anew: the probe's own classes come from it.
if [[ ! -f $root/usr/share/java/queltrocm.jsa ]] ||
  ! said=$(in_root setpriv --reuid=65534 --regid=65534 --clear-groups \
    env QUELTROCM_JAVA_OPTIONS="-Xshare:on -Xlog:class+load" queltrocm --version 2>&1) ||
  [[ $said != *"io.quelt.management.amd.Probe source: shared objects file"* ]]; then
  echo "FAIL: the installed command does not map its class-data archive: ${said:-no archive}" | head -c 2000
  failures=$((failures + 1))
fi
# Its note names the jar and the JVM that made it, which the command then
# starts by the jar's main class.
note=$(cat "$root/usr/share/java/queltrocm.jsa.jar" 2>/dev/null || true)
if ! [[ $note =~ ^/usr/share/java/queltrocm.jar$'\n'[0-9]+\ [0-9]+$'\n'[0-9]+\ [0-9]+\ [0-9]+$'\n'17$ ]]; then
  echo "FAIL: the archive's note names no jar and JVM: $note"; failures=$((failures + 1))
fi
if [[ ! -L $root/etc/systemd/system/multi-user.target.wants/queltrocm-cdi.service ]]; then
  echo "FAIL: queltrocm-cdi.service is not enabled"; failures=$((failures + 1))
fi

# Purged, nothing of the packages is left: no file they shipped, nor the
# archive, nor the unit's link, nor any path naming them.
in_root sh -c 'for p in queltrocm libqueltrocm0 libqueltrocm-dev; do dpkg -L "$p"; done' >"$scratch/files"
if ! in_root apt-get -q purge -y queltrocm libqueltrocm0 libqueltrocm-dev >"$scratch/purge.log" 2>&1; then
  echo "FAIL: apt-get purge:"; tail -n 20 "$scratch/purge.log"; exit 1
fi
# The copies of the packages installed from are the test's own.
rm -rf "$root/root/debs"
left=()
while IFS= read -r path; do
  [[ -e $root$path || -L $root$path ]] && [[ ! -d $root$path ]] && left+=("$path")
done <"$scratch/files"
while IFS= read -r path; do
  left+=("${path#"$root"}")
done < <(find "$root" -xdev \( -name '*queltrocm*' -o -path '*/maven-repo/io/quelt*' \) -print)
if ((${#left[@]})); then
  echo "FAIL: apt-get purge left:"; printf '  %s\n' "${left[@]}"; failures=$((failures + 1))
fi
((failures == 0)) && echo "the Debian package builds clean, installs, answers and purges"
