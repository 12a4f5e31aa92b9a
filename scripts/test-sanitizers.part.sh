#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer, in build/asan.
# ThreadSanitizer runs in a part of its own, scripts/test-tsan.part.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXSM_SANITIZE=address
cmake --build build/asan -j"$jobs"
# Leak checking stays on; a sanitizer report fails the test that printed it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/asan -j"$jobs" --output-on-failure
