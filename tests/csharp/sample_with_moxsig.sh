#!/usr/bin/env bash
# The C# sample (bindings/csharp/Sample.cs) under Mono, with moxsig as the other process: moxsig
# reads the signal and the text the sample wrote, and the sample reports the signal moxsig sets.
# usage: sample_with_moxsig.sh <mono> <Sample.exe> <moxsig> <work dir>
set -euo pipefail
mono=$1 sample=$2 moxsig=$3 work=$4
export MOXSM_NAME_PREFIX=moxsmtest$$_  # the suite's prefix: its clean-up knows this process
rm -rf "$work" && mkdir -p "$work"
mkfifo "$work/stdin"
"$mono" "$sample" <"$work/stdin" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/stdin"  # the sample ends when this closes
trap 'exec 3>&-; kill "$pid" 2>/dev/null || true' EXIT

fail() { echo "FAIL: $*"; echo "-- sample output:"; cat "$work/out"; echo "-- sample errors:"; cat "$work/err"; exit 1; }
wait_for_line() { # the sample's output has a line with this text within 15 s
  for _ in $(seq 150); do grep -qF -- "$1" "$work/out" && return 0; sleep 0.1; done
  fail "no line '$1' from the sample"
}

wait_for_line "ready: press Enter to end"
grep -qF "signal 0:3 reads on, data area 64 bytes" "$work/out" || fail "the sample's own reading"
[ "$("$moxsig" get control 0:3)" = on ] || fail "moxsig does not read the sample's signal 0:3 on"
"$moxsig" dump control --data-size 16 | grep -qF "hello from C#" || fail "moxsig does not see the sample's text"
"$moxsig" set control 4:1 on >/dev/null
wait_for_line "changed: Control 4:1 on"
wait_for_line "changed: Control 1:0 off"  # the end of the sample's own pulse, after its start
grep -n "changed: Control 1:0" "$work/out" | head -1 | grep -qF "1:0 on" || fail "the pulse's on before its off"

exec 3>&-
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the sample did not end when its input closed"
wait "$pid" || fail "the sample's exit status $?"
trap - EXIT
[ ! -s "$work/err" ] || fail "the sample wrote errors"
echo "sample and moxsig exchanged signals and data"
