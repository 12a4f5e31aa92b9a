#!/usr/bin/env bash
# Makes the .deb with CPack, checks its control fields and contents, unpacks it into a scratch
# root with dpkg -x (no installation on the machine), and builds and runs an outside program
# against the unpacked tree through CMake and pkg-config; runs the packaged moxsig and checks
# that it loads the packaged library.
# Usage: deb_install_and_consume.sh BUILD WORK CONSUMER VERSION WITH_MOXSIG(0|1) WITH_DEPENDS(0|1)
set -euo pipefail
build=$1 work=$2 consumer=$3 version=$4 with_moxsig=$5 with_depends=$6
fail() { echo "package.deb: $*" >&2; exit 1; }
if ! command -v dpkg-deb >/dev/null; then
  echo "package.deb: dpkg-deb not found; skipped"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/cpack/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}
echo "package.deb: $(basename "$deb")"

fields=$(dpkg-deb -f "$deb" Package Version Depends)
grep -qx "Package: moxsharedmemory" <<<"$fields" || fail "wrong Package field: $fields"
grep -qx "Version: $version" <<<"$fields" || fail "Version is not $version: $fields"
if [ "$with_depends" = 1 ]; then
  grep -q "^Depends:.*libc6" <<<"$fields" || fail "no Depends on libc6: $fields"
fi

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
expected=(./usr/include/MoxSharedMemory.h ./usr/include/MoxSharedMemoryTypes.h
  ./usr/include/MoxSharedMemoryC.h ./usr/include/MoxSharedMemoryResult.h
  ./usr/lib/python3/dist-packages/moxsharedmemory/__init__.py
  "./usr/lib/libMoxSharedMemory.so.$version" ./usr/lib/cmake/MoxSharedMemory/MoxSharedMemoryConfig.cmake
  ./usr/lib/pkgconfig/MoxSharedMemory.pc ./usr/share/doc/moxsharedmemory/LICENSE)
[ "$with_moxsig" = 1 ] && expected+=(./usr/bin/moxsig)
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$contents" || fail "$f is not in the package"
done
# Nothing of the build or the tests gets in.
if grep -qE 'gtest|_test$|moxsm_internal|moxsm_static|\.a$' <<<"$contents"; then
  fail "the package holds test or internal files: $(grep -E 'gtest|_test$|\.a$' <<<"$contents")"
fi

root=$work/root
dpkg -x "$deb" "$root"
prefix=$root/usr
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$work/cmake-build/consumer"
if command -v pkg-config >/dev/null; then
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs MoxSharedMemory)
  g++ -std=c++17 "$consumer/consumer.cpp" $flags -o "$work/consumer-pc"
  LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-pc"
fi
if [ "$with_moxsig" = 1 ]; then
  # Its run path finds the library beside it, with no LD_LIBRARY_PATH.
  ldd "$prefix/bin/moxsig" | grep libMoxSharedMemory | grep -qF "$root/" ||
    fail "the packaged moxsig does not load the packaged library: $(ldd "$prefix/bin/moxsig" | grep Mox)"
  MOXSM_NAME_PREFIX="moxsmdeb$$_" "$prefix/bin/moxsig" list >/dev/null
fi
rm -rf "$work"
echo "package.deb: unpacked, consumed through CMake and pkg-config"
