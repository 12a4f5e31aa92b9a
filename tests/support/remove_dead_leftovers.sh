#!/usr/bin/env bash
# Runs after the whole suite: removes the named objects of test processes that ended without
# cleaning up (killed by a time-out or a crash), so /dev/shm holds nothing of the suite whether
# its tests passed or failed. Objects of live processes, and every name outside the suite's
# prefixes, are left alone.
shopt -s nullglob
left=0
for f in /dev/shm/moxsmtest[0-9]*_*; do
  name=${f#/dev/shm/moxsmtest}
  pid=${name%%_*}
  if ! kill -0 "$pid" 2>/dev/null; then
    rm -f -- "$f" && left=$((left + 1))
  fi
done
[ "$left" -eq 0 ] || echo "removed $left named object(s) of ended test processes"
exit 0
