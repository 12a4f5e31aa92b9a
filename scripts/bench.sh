#!/usr/bin/env bash
# Builds the benchmarks in release mode in build/bench and runs them: every figure next to its
# baseline measured in the same run, the ratio, the goal, PASS/MISS and the measured cause of a
# miss. A full run (no --only) writes docs/performance.md from bench/performance.md.in and the
# run's table; the table is printed either way. Extra arguments go to the benchmark program
# (e.g. --only=micro,wake or --benchmark_min_time=0.5).
#
# MOXSM_BENCH_BUSY=N starts N busy-looping processes free to run on every CPU of the machine for
# the length of the run: the load that other work puts on a shared machine, to see what it does
# to the figures (a run with it writes no docs/performance.md).
set -euo pipefail
cd "$(dirname "$0")/.."
# The CPUs this shell may run on (its affinity mask: `taskset -c 0-3 scripts/bench.sh` gives 4),
# counted from the kernel's list rather than the machine's total.
cpus=0
for r in $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' ' '); do
  lo=${r%-*}; hi=${r#*-}; cpus=$(( cpus + hi - lo + 1 ))
done
(( cpus > 0 )) || cpus=1
jobs=$(( cpus < 8 ? cpus : 8 ))
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMOXSM_BUILD_BENCH=ON \
  -DMOXSM_BUILD_TESTS=OFF -DMOXSM_BUILD_TOOLS=OFF >/dev/null
cmake --build build/bench -j"$jobs" --target moxsm_bench moxsm_bench_burst >/dev/null
machine="$cpus CPUs of $(getconf _NPROCESSORS_ONLN) (affinity mask), $(lscpu | sed -n 's/^Model name:[[:space:]]*//p'), load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "machine: $machine"
table=$(mktemp)
busy=()
cleanup() {
  rm -f "$table"
  (( ${#busy[@]} == 0 )) || kill "${busy[@]}" 2>/dev/null || true
}
trap cleanup EXIT
every="0-$(( $(getconf _NPROCESSORS_ONLN) - 1 ))"
for (( i = 0; i < ${MOXSM_BENCH_BUSY:-0}; ++i )); do
  taskset -c "$every" sh -c 'while :; do :; done' &
  busy+=($!)
done
(( ${#busy[@]} == 0 )) || echo "with ${#busy[@]} busy processes on CPUs $every"
build/bench/bench/moxsm_bench "$@" | tee "$table"
(( ${#busy[@]} == 0 )) || exit 0
case " $* " in *" --only="*) exit 0 ;; esac
run="\`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown); $machine."
mkdir -p docs
awk -v run="$run" -v table="$table" '
  /^@TABLE@$/ { while ((getline l < table) > 0) if (l ~ /^\|/) print l; next }
  { gsub(/@RUN@/, run); print }' bench/performance.md.in > docs/performance.md
echo "wrote docs/performance.md"
