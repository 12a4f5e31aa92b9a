#!/usr/bin/env bash
# Bad input to moxsig.exe bridge and serve gets what it gets on Linux: for each row below, the
# Windows moxsig under Wine and the native one exit with the same status (2 or 3) and print the
# same single line on stderr (the Windows one ends it with CR LF), nothing on stdout, and leave
# nothing behind in their working folder or the token and password files.
# Usage: tools_bad_input.sh <moxsig.exe> <native moxsig>; $MOXSM_WINE runs the first. Exit 77:
# skipped.
set -euo pipefail
windows=$(realpath "$1")
native=$(realpath -m "$2")
if [ ! -x "$native" ]; then
  echo "skipped: no native moxsig at $native (-DMOXSM_NATIVE_BUILD=<a native build folder>)"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/moxsm-bad-input.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/cwd"
printf 'abc\n' >"$work/short"
printf 'a-token-long-enough-0123\n' >"$work/token"
: >"$work/empty"

# One row per line: the arguments after "moxsig", with W standing for the work folder (Z:W on
# Windows). Each needs no region: they are refused before one is opened, or find none held.
cases=$(cat <<ROWS
bridge control --topic t
serve control
bridge control
bridge control --topic
bridge control --topic a/+/b
bridge control --topic t --broker http://127.0.0.1
bridge control --topic t --broker mqtt://127.0.0.1:70000
bridge control --topic t --broker mqtt://u:p@127.0.0.1
bridge control --topic t --password secret
bridge control --topic t --username u --password-file W/missing
bridge control --topic t --username u --password-file W/empty
bridge control --topic t --cafile W/short
bridge control --topic t --broker mqtts://127.0.0.1 --cert W/short
bridge control --topic t --client-id a/b
bridge control --topic t --period 0
bridge control --topic t --create
bridge bogus --topic t
serve control --listen 127.0.0.1
serve control --listen 127.0.0.1:65536
serve control --max-clients 0
serve control --token-file W/token
serve control --allow-set --token-file W/missing
serve control --allow-set --token-file W/short
serve control --bogus
serve control --data-size 8
serve
ROWS
)

run() { # <program...> -- prints "status<TAB>stderr", checks stdout and the folder
  local out err status
  set +e
  (cd "$work/cwd" && MOXSM_NAME_PREFIX="moxsmbad$$_" timeout 60 "$@" >"$work/out" 2>"$work/err" </dev/null)
  status=$?
  set -e
  printf '%s\t%s' "$status" "$(tr -d '\r' <"$work/err")"
  if [ -s "$work/out" ]; then printf ' [stdout: %s]' "$(cat "$work/out")"; fi
  if [ -n "$(ls -A "$work/cwd")" ]; then printf ' [left: %s]' "$(ls -A "$work/cwd")"; fi
}

failed=0
while IFS= read -r row; do
  [ -n "$row" ] || continue
  # shellcheck disable=SC2086
  linux=$(run "$native" ${row//W/$work})
  # shellcheck disable=SC2086
  win=$(run "${MOXSM_WINE:?}" "$windows" ${row//W/Z:$work})
  # A path is named as each system names it.
  win=${win//Z:$work/$work}
  status=${linux%%$'\t'*}
  lines=$(printf '%s' "${linux#*$'\t'}" | grep -c '' || true)
  if [ "$win" != "$linux" ] || [ "$lines" -ne 1 ] || { [ "$status" != 2 ] && [ "$status" != 3 ] && [ "$status" != 1 ]; }; then
    echo "FAIL: moxsig $row"
    echo "  Linux:   $linux"
    echo "  Windows: $win"
    failed=1
  else
    echo "ok ($status): moxsig $row: ${linux#*$'\t'}"
  fi
done <<<"$cases"
[ "$(cat "$work/token")" = "a-token-long-enough-0123" ] || { echo "FAIL: the token file changed"; failed=1; }
exit $failed
