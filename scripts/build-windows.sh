#!/usr/bin/env bash
# Builds the 64-bit MoxSharedMemory.dll (and its import library, moxsig.exe, the tests and their
# helpers) with mingw-w64, installing the cross compiler and Wine first when they are missing (as
# root, or through sudo). Usage: scripts/build-windows.sh [build type, RelWithDebInfo by default]
# Result: build/win/bin/MoxSharedMemory.dll, build/win/bin/moxsig.exe and
# build/win/libMoxSharedMemory.dll.a.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
type=${1:-RelWithDebInfo}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(g++-mingw-w64-x86-64-posix)
command -v x86_64-w64-mingw32-windres >/dev/null 2>&1 || missing+=(binutils-mingw-w64-x86-64)
[ -x /usr/lib/wine/wine64 ] || missing+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(libgtest-dev)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
# The MSVC-format import library and the MSVC-mode test clients.
command -v llvm-dlltool >/dev/null 2>&1 || missing+=(llvm)
command -v clang >/dev/null 2>&1 || missing+=(clang)
command -v lld-link >/dev/null 2>&1 || missing+=(lld)
# The installer (cpack -G NSIS) and its test.
command -v makensis >/dev/null 2>&1 || missing+=(nsis)
# moxsig's JSON library, header-only: the host's copy serves the cross build.
[ -f /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
fi

# The Wine prefix of the test runs lives beside the build, not in it, so that a build from
# scratch does not pay for a new prefix each time. The toolchain file is read only when a build
# folder is first configured (CMake warns that it is unused on a re-run), so it is passed then only.
toolchain=()
[ -f build/win/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
cmake -S . -B build/win "${toolchain[@]}" \
  -DCMAKE_BUILD_TYPE="$type" -DMOXSM_WINEPREFIX="$root/build/wine-prefix" ${MOXSM_WIN_CMAKE_ARGS:-}
cmake --build build/win -j"$jobs"
echo "== built $root/build/win/bin/MoxSharedMemory.dll and moxsig.exe"
