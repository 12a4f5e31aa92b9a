#!/usr/bin/env bash
# Builds the library and moxsig, then runs the demo: two processes exchanging signals and data
# through memory type 2. It ends by itself within about ten seconds and leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DMOXSM_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target moxsig >/dev/null
exec build/demo/tools/moxsig/moxsig demo "$@"
