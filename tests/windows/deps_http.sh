#!/usr/bin/env bash
# The cross-built, header-only cpp-httplib: the Windows server under Wine serves one request that
# a native curl fetches from 127.0.0.1, and ends by itself after it.
# Usage: deps_http.sh <windows_deps_http_server.exe>; $MOXSM_WINE runs it. Exit 77: skipped.
set -euo pipefail
server=$1
if ! command -v curl >/dev/null 2>&1; then
  echo "skipped: curl is not installed (Debian: curl)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/moxsm-http.XXXXXX")
pid=""
cleanup() { [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

timeout 120 "${MOXSM_WINE:?}" "$server" >"$work/server.out" 2>"$work/server.err" &
pid=$!
port=""
for _ in $(seq 600); do
  port=$(sed -n 's/^port \([0-9]*\)\r*$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "FAIL: the server printed no port: $(cat "$work/server.out" "$work/server.err")"; exit 1; }

body=$(curl -sS --max-time 30 "http://127.0.0.1:$port/hello?name=station")
[ "$body" = "hello station" ] || { echo "FAIL: curl got '$body'"; exit 1; }
set +e
wait "$pid"
status=$?
set -e
pid=""
[ $status -eq 0 ] || { echo "FAIL: the server ended with $status: $(cat "$work/server.err")"; exit 1; }
echo "served 'hello station' on port $port and ended"
