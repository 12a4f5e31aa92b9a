#!/usr/bin/env bash
# Builds the benchmarks in release mode in build/bench and runs them: every figure next to its
# baseline measured in the same run, the ratio, the goal and PASS/MISS. Extra arguments go to
# the benchmark program (e.g. --benchmark_min_time=0.5).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMOXSM_BUILD_BENCH=ON \
  -DMOXSM_BUILD_TESTS=OFF -DMOXSM_BUILD_TOOLS=OFF >/dev/null
cmake --build build/bench -j"$jobs" --target moxsm_bench >/dev/null
echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name:[[:space:]]*//p')"
exec build/bench/bench/moxsm_bench "$@"
