#!/usr/bin/env bash
# The cross-built libmosquitto and OpenSSL against Debian's broker, running natively on
# 127.0.0.1 with TLS that requires a client certificate (a throwaway CA, server and client
# certificate made here with openssl): the Windows client under Wine gets its own message back,
# and a native subscriber receives it too; without the client certificate the broker refuses it.
# Usage: deps_mqtt_tls.sh <windows_deps_mqtt_client.exe>; $MOXSM_WINE runs it. Exit 77: skipped.
set -euo pipefail
client=$1
for tool in mosquitto:/usr/sbin/mosquitto mosquitto_sub:mosquitto_sub openssl:openssl python3:python3; do
  if ! command -v "${tool#*:}" >/dev/null 2>&1; then
    echo "skipped: ${tool%%:*} is not installed (Debian: mosquitto, mosquitto-clients, openssl, python3)"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/moxsm-mqtt-tls.XXXXXX")
broker=""
sub=""
cleanup() {
  for p in $sub $broker; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

ssl() { openssl "$@" >>openssl.log 2>&1 || { cat openssl.log; exit 1; }; }
ssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=moxsm-test-ca
printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
for who in server client; do
  ssl req -newkey rsa:2048 -nodes -keyout $who.key -out $who.csr -subj /CN=moxsm-test-$who
  ssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out $who.pem \
    $([ $who = server ] && echo -extfile san.ext)
done

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >broker.conf <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
# Started as root, mosquitto would become user mosquitto, who cannot read this private folder.
user $(id -un)
cafile $work/ca.pem
certfile $work/server.pem
keyfile $work/server.key
require_certificate true
CONF
/usr/sbin/mosquitto -c broker.conf >broker.log 2>&1 &
broker=$!
for _ in $(seq 100); do
  grep -q "Opening ipv4 listen socket on port $port" broker.log 2>/dev/null && break
  kill -0 "$broker" 2>/dev/null || { echo "the broker did not start:"; cat broker.log; exit 1; }
  sleep 0.1
done

fail() { echo "FAIL: $*"; echo "-- broker log"; cat broker.log; exit 1; }
topic=moxsm/test/$$
message="from windows $$"
# Wine sees the host's files through its Z: drive.
win() { echo "Z:$work/$1"; }
run_client() { timeout 120 "${MOXSM_WINE:?}" "$client" "$port" "$(win ca.pem)" "$@"; }

mosquitto_sub -h 127.0.0.1 -p "$port" --cafile ca.pem --cert client.pem --key client.key \
  -t "$topic" -C 1 -W 90 >sub.out 2>sub.err &
sub=$!
for _ in $(seq 100); do grep -q "New client connected" broker.log && break; sleep 0.1; done

set +e
run_client "$(win client.pem)" "$(win client.key)" "$topic" "$message" >client.out 2>client.err
status=$?
set -e
[ $status -eq 0 ] || fail "the client with a certificate ended with $status: $(cat client.err)"
# A Windows program ends its lines with CR LF.
[ "$(tr -d '\r' <client.out)" = "received $message" ] || fail "the client printed: $(cat client.out)"
wait "$sub" || fail "the native subscriber got nothing: $(cat sub.err)"
sub=""
[ "$(cat sub.out)" = "$message" ] || fail "the native subscriber got: $(cat sub.out)"
echo "with a client certificate: the message went round and reached a native subscriber"

set +e
run_client - - "$topic" "$message" >refused.out 2>refused.err
status=$?
set -e
[ $status -eq 2 ] || fail "without a certificate the client ended with $status, not 2: $(cat refused.err)"
echo "without a client certificate: refused ($(tr '\n' ' ' <refused.err))"
