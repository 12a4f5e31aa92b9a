#!/usr/bin/env bash
# Builds the libFuzzer target with clang (ASan+UBSan) in build/fuzz and runs it for a bounded
# time through CTest, starting from the checked-in corpus in fuzz/corpus. Installs clang and its
# runtime when they are missing. MOXSM_FUZZ_SECONDS overrides the default of 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

have_runtime() {
  command -v clang++ >/dev/null 2>&1 &&
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1
}
if ! have_runtime; then
  echo "== installing clang and its runtime"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq clang libclang-rt-14-dev
fi

seconds=${MOXSM_FUZZ_SECONDS:-20}
cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMOXSM_BUILD_FUZZ=ON -DMOXSM_BUILD_TESTS=OFF -DMOXSM_BUILD_TOOLS=OFF \
  -DMOXSM_FUZZ_SECONDS="$seconds"
cmake --build build/fuzz -j"$jobs" --target signal_memory_fuzz
log=build/fuzz/fuzz-run.log
status=0
ctest --test-dir build/fuzz -R signal_memory_fuzz -V >"$log" 2>&1 || status=$?
grep -E "stat::number_of_executed_units|stat::new_units_added|signal_memory_fuzz:|ERROR|tests passed|tests failed" "$log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: failed; the input is in build/fuzz/fuzz/crash-*: rerun build/fuzz/fuzz/signal_memory_fuzz <that file>"
  exit 1
fi
