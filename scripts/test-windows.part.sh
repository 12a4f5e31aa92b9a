#!/usr/bin/env bash
# The Windows part of the test command: cross-builds MoxSharedMemory.dll and the test suite from
# scratch in build/win (installing mingw-w64 and Wine when missing) and runs the suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

# The tools' own libraries (OpenSSL, libmosquitto, cpp-httplib), built once per machine from
# Debian's source packages into a cache outside the tree; a run with them cached takes seconds.
echo "== Windows libraries from Debian's source packages"
deps_args=""
set +e
deps=$(bash scripts/mingw-deps.sh)
status=$?
set -e
case $status in
  0) deps_args="-DMOXSM_MINGW_DEPS=$(tail -n1 <<<"$deps")" ;;
  3) echo "== skipped: apt serves no source packages here (see above); their tests are skipped" ;;
  *) echo "== the Windows libraries failed to build"; exit 1 ;;
esac

# The bridge's and the board's suites run with a Windows station against a native build of
# theirs and of moxsig: the test command's own (build/ci) when it is there, else one made here.
native=$root/build/ci
native_targets=(moxsig test_bridge test_board test_browser)
if [ ! -x "$native/tests/bridge/test_bridge" ] || [ ! -x "$native/tests/board/test_browser" ] ||
   [ ! -x "$native/tools/moxsig/moxsig" ]; then
  echo "== native moxsig and the bridge and board suites, for the Windows station's tests"
  native=$root/build/win-host
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXSM_WERROR=ON >/dev/null
  cmake --build "$native" -j"$jobs" --target "${native_targets[@]}" >/dev/null
fi

echo "== Windows cross-build (mingw-w64)"
rm -rf build/win
MOXSM_WIN_CMAKE_ARGS="-DMOXSM_WERROR=ON $deps_args -DMOXSM_NATIVE_BUILD=$native" \
  bash scripts/build-windows.sh RelWithDebInfo

echo "== Windows tests under Wine"
export WINEPREFIX=$root/build/wine-prefix WINEDEBUG=-all
# One wineserver for the whole run, started (with Wine's own background services) before CTest
# and outside its output pipes: each test then starts in a fraction of a second, and no service
# process keeps a test's output open after the test has ended.
wineserver=/usr/lib/wine/wineserver
"$wineserver" -p 2>/dev/null || true  # already running for this prefix: fine
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
/usr/lib/wine/wine64 wineboot >/dev/null 2>&1 </dev/null || true
# In parallel: every test has a name prefix of its own (tests/CMakeLists.txt).
ctest --test-dir build/win -j"$jobs" --output-on-failure

# The debug build differs in one visible way, the version resource's debug flag: build the DLL
# once more as Debug and check its resources.
echo "== Windows debug DLL: version resource"
rm -rf build/win-debug
cmake -S . -B build/win-debug -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Debug -DMOXSM_WERROR=ON -DMOXSM_WINEPREFIX="$WINEPREFIX" >/dev/null
cmake --build build/win-debug -j"$jobs" --target windows_resources_test >/dev/null
ctest --test-dir build/win-debug -R '^windows_(resources|dll_tables)_test$' --output-on-failure
