#!/usr/bin/env bash
# The Windows part of the test command: installs mingw-w64 and Wine when missing, cross-builds
# MoxSharedMemory.dll and the test suite from scratch in build/win, and runs the suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-windres >/dev/null 2>&1 || missing+=(binutils-mingw-w64-x86-64)
[ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(libgtest-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

# The Wine prefix lives beside the build, not in it, so that a build from scratch does not pay
# for a new prefix each time.
export WINEPREFIX=$root/build/wine-prefix WINEDEBUG=-all
mkdir -p "$root/build"

echo "== Windows cross-build (mingw-w64)"
rm -rf build/win
cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXSM_WERROR=ON -DMOXSM_WINEPREFIX="$WINEPREFIX"
cmake --build build/win -j"$jobs"

echo "== Windows tests under Wine"
# One wineserver for the whole run, started (with Wine's own background services) before CTest
# and outside its output pipes: each test then starts in a fraction of a second, and no service
# process keeps a test's output open after it ends.
wineserver=/usr/lib/wine/wineserver
"$wineserver" -p
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wine64 wineboot >/dev/null 2>&1 </dev/null || true
ctest --test-dir build/win -j"$jobs" --output-on-failure
