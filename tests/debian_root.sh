# shellcheck shell=bash
# test_cache: prints the tests' cache directory, QUELTROCM_TEST_CACHE
# (default /var/cache/queltrocm-tests), made where missing; returns 1 (and
# says why) where another user could change it or its parent, since root
# runs what lies there.
test_cache() {
  local cache=${QUELTROCM_TEST_CACHE:-/var/cache/queltrocm-tests} dir owner mode
  mkdir -p "$cache"
  for dir in "$cache" "$(dirname "$cache")"; do
    read -r owner mode < <(stat -L -c '%u %a' "$dir")
    if [[ $owner != 0 ]] || (((8#$mode & 8#022) && !(8#$mode & 8#1000))); then
      echo "$dir belongs to uid $owner with mode $mode: another user could plant what root runs there;" \
        "set QUELTROCM_TEST_CACHE to a directory only root can change" >&2
      return 1
    fi
  done
  echo "$cache"
}

# debian_root SUITE ARCH NAME PACKAGE...: prints the path of a tarball of a
# Debian SUITE root for ARCH holding PACKAGE... and their dependencies,
# unpacked by mmdebstrap --variant=extract (no package scripts run; or the
# variant DEBIAN_ROOT_VARIANT names, as apt for a root that installs) and
# cached in QUELTROCM_TEST_CACHE (default /var/cache/queltrocm-tests),
# outside the source tree, under a name that the package list decides. Root
# unpacks and runs what lies there, so the cache must be a directory only
# root can change. Returns 77 (and says why) when it cannot be unpacked
# here, 1 when the cache is unsafe. Sourced by the tests that need a root.
debian_root() {
  local suite=$1 arch=$2 name=$3
  shift 3
  local cache list
  command -v mmdebstrap >/dev/null || { echo "mmdebstrap is not installed" >&2; return 77; }
  cache=$(test_cache) || return 1
  local variant=${DEBIAN_ROOT_VARIANT:-extract}
  list=$(printf '%s\n' "$@" | sort | tr '\n' ,)
  # Another variant is another root; extract's names stay as they were.
  [[ $variant == extract ]] || list="variant=$variant,$list"
  local tarball
  tarball=$cache/$suite-$arch-$name-$(sha256sum <<<"$list" | cut -c1-12).tar
  if [[ -e $tarball && ($(stat -c %u "$tarball") != 0 || ! -f $tarball) ]]; then
    echo "$tarball is not root's tarball; remove it" >&2
    return 1
  fi
  (
    # One unpacking at a time; a tarball is complete once renamed.
    flock 9
    if [[ ! -f $tarball ]]; then
      local mirror
      mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
      mirror=${mirror:-http://deb.debian.org/debian}
      echo "unpacking Debian $suite $arch ($*) from $mirror into $tarball" >&2
      rm -f "$tarball.part"
      if ! mmdebstrap --quiet --variant="$variant" --format=tar --architectures="$arch" \
        --include="$(IFS=,; echo "$*")" "$suite" "$tarball.part" "$mirror" >&2; then
        rm -f "$tarball.part"
        echo "cannot unpack Debian $suite from $mirror here (no network?)" >&2
        exit 77
      fi
      mv "$tarball.part" "$tarball"
    fi
  ) 9>"$tarball.lock" || return $?
  echo "$tarball"
}

# root_mounts ROOT: what a chrooted program needs of the host: ROOT a mount
# point of its own (runc wants one), merged-/usr links where the extract
# left none, this host's /dev and /sys, a fresh /proc with the simulated
# host's /proc/devices, and empty /tmp and /run.
root_mounts() {
  local root=$1 dir
  for dir in bin sbin lib lib64; do
    [[ -e $root/$dir || -L $root/$dir ]] || ln -s "usr/$dir" "$root/$dir"
  done
  mount --bind "$root" "$root"
  mkdir -p "$root/dev" "$root/sys" "$root/proc" "$root/tmp" "$root/run"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  mount -t proc proc "$root/proc"
  mount --bind /proc/devices "$root/proc/devices"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
}
