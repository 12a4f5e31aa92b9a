#!/usr/bin/env bash
# Installs what is missing, builds everything from scratch and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

need() { # need <command-or-file> <debian packages...>
  local what=$1; shift
  if ! command -v "$what" >/dev/null 2>&1 && [ ! -e "$what" ]; then missing+=("$@"); fi
}
missing=()
need cmake cmake
need g++ g++
need /usr/include/gtest/gtest.h libgtest-dev
# Each suite that needs more than the above lists it in a file of its own.
for list in scripts/packages.d/*.sh; do if [ -e "$list" ]; then . "$list"; fi; done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
fi

echo "== Linux build and tests"
rm -rf build/ci
cmake -S . -B build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXSM_WERROR=ON
cmake --build build/ci -j"$jobs"
ctest --test-dir build/ci -j"$jobs" --output-on-failure

for extra in scripts/test-*.part.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra" .part.sh)"
  bash "$extra"
done
echo "== all tests passed"
