#!/usr/bin/env bash
# The bridge's benchmark row: builds moxsig and the library in release mode in build/bench-bridge,
# compiles bench/bridge_latency.cpp against them and runs it with monitor periods of 10 and 2 ms
# (about 40 s). Needs mosquitto and libmosquitto-dev. Extra arguments go to the program
# (--samples N).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
out=build/bench-bridge
cmake -S . -B $out -DCMAKE_BUILD_TYPE=Release -DMOXSM_BUILD_TESTS=OFF -DMOXSM_BUILD_TOOLS=ON >/dev/null
cmake --build $out -j"$jobs" --target moxsig >/dev/null
g++ -std=c++17 -O2 -Wall -Wextra -Iinclude -I. bench/bridge_latency.cpp -o $out/bridge_latency \
  -L$out -Wl,-rpath,"$PWD/$out" -lMoxSharedMemory -lmosquitto -lpthread
echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name:[[:space:]]*//p')"
for period in 10 2; do
  $out/bridge_latency --moxsig $out/tools/moxsig/moxsig --period $period "$@" | { [ $period = 10 ] && cat || grep -v -e "^| figure" -e "^|---"; }
done
