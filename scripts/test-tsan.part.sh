#!/usr/bin/env bash
# The whole test suite under ThreadSanitizer, in build/tsan, built from scratch. About 2 minutes
# to build and 1 to run on 2 cores. tests/reliability/tsan.supp says why its one suppression is
# there; any other report fails the test that printed it.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

rm -rf build/tsan
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXSM_SANITIZE=thread -DMOXSM_WERROR=ON >/dev/null
cmake --build build/tsan -j"$jobs"
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/tests/reliability/tsan.supp:halt_on_error=1}
ctest --test-dir build/tsan -j"$jobs" --output-on-failure
