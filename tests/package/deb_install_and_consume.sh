#!/usr/bin/env bash
# Makes the .debs with CPack and checks them: their control fields and contents, lintian (no
# error and no warning beyond the packages' own overrides), then unpacks them into a scratch root
# with dpkg -x and builds and runs outside programs against that root (consume.sh).
# With "install" (root only; skipped otherwise) it installs them on this machine with dpkg, uses
# them as a user would (find_package and pkg-config with no paths given, moxsig, python3), purges
# them, and checks that the machine is as before: no file of theirs left, none in dpkg's list.
# Usage: deb_install_and_consume.sh BUILD WORK CONSUMER SOURCE_INCLUDE VERSION WITH_MOXSIG(0|1)
#                                   WITH_DEPENDS(0|1) [install]
set -euo pipefail
build=$1 work=$2 consumer=$3 source_include=$4 version=$5 with_moxsig=$6 with_depends=$7
mode=${8:-unpack}
name=package.deb; [ "$mode" = install ] && name=package.deb_install
fail() { echo "$name: $*" >&2; exit 1; }
skip() { echo "$name: $*; skipped"; exit 77; }
. "$(dirname "$0")/consume.sh"
command -v dpkg-deb >/dev/null || skip "dpkg-deb not found"
if [ "$mode" = install ]; then
  [ "$(id -u)" -eq 0 ] || skip "installing packages needs root (the test command runs as root)"
  command -v dpkg >/dev/null || skip "dpkg not found"
fi

rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
packages=(libmoxsharedmemory1 libmoxsharedmemory-dev python3-moxsharedmemory)
[ "$with_moxsig" = 1 ] && packages+=(moxsig)
declare -A deb
for p in "${packages[@]}"; do
  arch=$(dpkg --print-architecture); [ "$p" = python3-moxsharedmemory ] && arch=all
  deb[$p]=$work/cpack/${p}_${version}-1_$arch.deb
  [ -f "${deb[$p]}" ] || fail "no $(basename "${deb[$p]}") among: $(ls "$work/cpack")"
done
[ "$(ls "$work"/cpack/*.deb | wc -l)" -eq ${#packages[@]} ] || fail "more .debs than expected: $(ls "$work/cpack")"

if [ "$mode" = unpack ]; then
  # The Depends lines: the library pulls in no tool's library and no Python; only moxsig depends
  # on what the tool links.
  depends() { dpkg-deb -f "${deb[$1]}" Depends; }
  for p in "${packages[@]}"; do
    [ "$(dpkg-deb -f "${deb[$p]}" Version)" = "$version-1" ] || fail "$p: Version is not $version-1"
    maintainer=$(dpkg-deb -f "${deb[$p]}" Maintainer)
    [[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "$p: Maintainer is not 'Name <address>': $maintainer"
    if [ "$p" != moxsig ] && grep -qE 'mosquitto|httplib' <<<"$(depends "$p")"; then
      fail "$p depends on the tool's libraries: $(depends "$p")"
    fi
  done
  exact="libmoxsharedmemory1 (= $version-1)"
  grep -qF "$exact" <<<"$(depends libmoxsharedmemory-dev)" || fail "the -dev does not depend on $exact"
  grep -qE "(^|, )python3(:any)?( |,|$)" <<<"$(depends python3-moxsharedmemory)" ||
    fail "the Python package does not depend on python3: $(depends python3-moxsharedmemory)"
  grep -qF "$exact" <<<"$(depends python3-moxsharedmemory)" || fail "the Python package does not depend on $exact"
  grep -q python <<<"$(depends libmoxsharedmemory1)" && fail "the library depends on Python"
  if [ "$with_depends" = 1 ]; then
    grep -q "libc6" <<<"$(depends libmoxsharedmemory1)" || fail "no Depends on libc6: $(depends libmoxsharedmemory1)"
    if [ "$with_moxsig" = 1 ]; then
      grep -qF "$exact" <<<"$(depends moxsig)" || fail "moxsig does not depend on $exact"
      if ldd "$build/tools/moxsig/moxsig" | grep -q libmosquitto; then
        grep -q libmosquitto <<<"$(depends moxsig)" || fail "moxsig links libmosquitto but does not depend on it"
      fi
    fi
  fi
  # The library's shlibs entry and the ldconfig trigger.
  dpkg-deb --ctrl-tarfile "${deb[libmoxsharedmemory1]}" | tar -xO ./shlibs |
    grep -qx "libMoxSharedMemory 1 libmoxsharedmemory1 (>= $version-1)" || fail "no shlibs entry for libMoxSharedMemory 1"
  dpkg-deb --ctrl-tarfile "${deb[libmoxsharedmemory1]}" | tar -xO ./triggers |
    grep -qx "activate-noawait ldconfig" || fail "no ldconfig trigger"

  # What each package holds; in each, its copyright and Debian's changelog.
  contents() { dpkg-deb -c "${deb[$1]}" | awk '{print $6}'; }
  expect() { # expect <package> <path>...
    local p=$1 f; shift
    for f in "$@" "./usr/share/doc/$p/copyright" "./usr/share/doc/$p/changelog.Debian.gz"; do
      grep -qxF "$f" <<<"$(contents "$p")" || fail "$f is not in $p"
    done
  }
  expect libmoxsharedmemory1 "./usr/lib/libMoxSharedMemory.so.$version" ./usr/lib/libMoxSharedMemory.so.1
  headers=()
  for h in "$source_include"/*.h; do headers+=("./usr/include/$(basename "$h")"); done
  expect libmoxsharedmemory-dev "${headers[@]}" ./usr/lib/libMoxSharedMemory.so \
    ./usr/lib/cmake/MoxSharedMemory/MoxSharedMemoryConfig.cmake ./usr/lib/pkgconfig/MoxSharedMemory.pc
  expect python3-moxsharedmemory ./usr/lib/python3/dist-packages/moxsharedmemory/__init__.py
  [ "$with_moxsig" = 1 ] && expect moxsig ./usr/bin/moxsig ./usr/share/man/man1/moxsig.1.gz
  all=$(for p in "${packages[@]}"; do contents "$p"; done)
  if grep -E 'gtest|_test$|moxsm_internal|moxsm_static|\.a$|__pycache__' <<<"$all"; then
    fail "the packages hold test, internal or byte-code files"
  fi
  for p in "${packages[@]}"; do
    if [ "$p" != libmoxsharedmemory1 ] && grep -q 'libMoxSharedMemory\.so\.' <<<"$(contents "$p")"; then
      fail "$p holds the shared library"
    fi
  done

  root=$work/root
  for p in "${packages[@]}"; do dpkg -x "${deb[$p]}" "$root"; done
  binaries=("$root/usr/lib/libMoxSharedMemory.so.$version")
  [ "$with_moxsig" = 1 ] && binaries+=("$root/usr/bin/moxsig")
  for f in "${binaries[@]}"; do
    file -L "$f" | grep -q ', stripped' || fail "$f is not stripped: $(file -L "$f")"
  done

  if command -v lintian >/dev/null; then
    # --fail-on: an error or a warning fails; each override is justified in its file.
    lintian --fail-on error,warning "${deb[@]}" >"$work/lintian.log" 2>&1 ||
      { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
    echo "$name: lintian: no error, no warning"
  else
    fail "lintian not found (Debian: lintian; scripts/packages.d/package.sh installs it)"
  fi

  consume_installed "$root/usr" "$work" "$consumer" "$source_include" "$version"
  if [ "$with_moxsig" = 1 ]; then
    # Its run path finds the library beside it, with no LD_LIBRARY_PATH.
    ldd "$root/usr/bin/moxsig" | grep libMoxSharedMemory | grep -qF "$root/" ||
      fail "the packaged moxsig does not load the packaged library: $(ldd "$root/usr/bin/moxsig" | grep Mox)"
    MOXSM_NAME_PREFIX="moxsmdeb$$_" "$root/usr/bin/moxsig" list >/dev/null
  fi
  rm -rf "$work"
  echo "$name: $(ls "${deb[@]}" | xargs -n1 basename | tr '\n' ' ')unpacked, consumed through CMake and pkg-config"
  exit 0
fi

# mode install: one such test at a time on a machine, and never over an installation it did
# not make.
exec 9>/tmp/moxsm-package-deb-install.lock
flock -w 600 9 || fail "another installation test holds /tmp/moxsm-package-deb-install.lock"
for p in libmoxsharedmemory1 libmoxsharedmemory-dev python3-moxsharedmemory moxsig; do
  if dpkg-query -W -f '${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q .; then
    fail "$p is known to dpkg ($(dpkg-query -W -f '${db:Status-Abbrev}' "$p")); this test installs and purges it and leaves an existing one alone"
  fi
done
# Every path of the packages: no file may exist yet; the folders that exist (/usr/bin, ...) stay.
paths=$(for p in "${packages[@]}"; do dpkg-deb -c "${deb[$p]}" | awk '{print substr($6, 2)}'; done |
  sed 's,/$,,' | grep . | sort -u)
owned=() new=()
while read -r f; do
  if [ -L "$f" ] || [ -f "$f" ]; then owned+=("$f"); elif [ ! -d "$f" ]; then new+=("$f"); fi
done <<<"$paths"
[ ${#owned[@]} -eq 0 ] || fail "files of the packages are on this machine already: ${owned[*]}"

# What of ours is on the machine before: compared with after the purge.
snapshot() {
  { find /usr /etc /var/lib/dpkg/info /var/lib/dpkg/triggers -xdev \( -iname '*moxsharedmemory*' -o -iname '*moxsig*' \) 2>/dev/null
    ldconfig -p | grep -i moxsharedmemory || true
    dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' 2>/dev/null | grep -iE 'moxsharedmemory|moxsig' || true
  } | sort
}
before=$(snapshot)
purge() { dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1; }
trap 'purge || true' EXIT
start=$(date +%s.%N)
dpkg -i "${deb[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f '${db:Status-Abbrev}' "$p")" = "ii " ] || fail "$p is not installed: $(dpkg-query -W -f '${db:Status-Abbrev}' "$p")"
done
ldconfig -p | grep -q "libMoxSharedMemory.so.1 " || fail "the loader's cache does not list libMoxSharedMemory.so.1"

# As a user: nothing pointed anywhere.
consume_installed /usr "$work" "$consumer" "$source_include" "$version" system
if [ "$with_moxsig" = 1 ]; then
  [ "$(moxsig --version)" = "moxsig $version" ] || fail "moxsig --version: $(moxsig --version)"
  MOXSM_NAME_PREFIX="moxsmdeb$$_" moxsig list >/dev/null
fi
# Debian's python3 (which the package depends on; not another on PATH), with no PYTHONPATH, as
# root: the byte code it writes must go with the package.
(cd / && env -u PYTHONPATH -u MOXSM_LIBRARY MOXSM_NAME_PREFIX="moxsmdeb$$_" /usr/bin/python3 - "$version" <<'PY'
import sys
import moxsharedmemory as mox
assert mox.__file__.startswith("/usr/lib/python3/dist-packages/"), mox.__file__
assert mox.version() == sys.argv[1], mox.version()
with mox.open(mox.REVIEW, 8) as r:
    r.set(0, 1)
    assert r.get(0, 1)
print("package.deb_install: python3 imports", mox.__file__, "version", mox.version())
PY
) || fail "python3 cannot use the installed package"

purge || { cat "$work/purge.log" >&2; fail "dpkg --purge failed"; }
trap - EXIT
end=$(date +%s.%N)
after=$(snapshot)
[ "$before" = "$after" ] || fail "the machine differs after the purge:
$(diff <(echo "$before") <(echo "$after"))"
left=()
for f in "${new[@]}"; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done
[ ${#left[@]} -eq 0 ] || fail "left after the purge: ${left[*]}"
rm -rf "$work"
printf '%s: installed, used and purged %s; nothing left (install to purge: %.1f s)\n' "$name" \
  "${packages[*]}" "$(awk "BEGIN { print $end - $start }")"
