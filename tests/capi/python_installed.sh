#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks that the installed Python package loads the
# installed library by itself (no MOXSM_LIBRARY) and works with it.
# Usage: python_installed.sh <build dir> <work dir> <python3>
set -euo pipefail
build=$1 work=$2 python=$3
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
site=$(find "$work/prefix" -type d -name moxsharedmemory -path '*dist-packages*' -printf '%h\n')
[ -n "$site" ] || { echo "the package was not installed"; exit 1; }
unset MOXSM_LIBRARY
export MOXSM_NAME_PREFIX="moxsmtest$$_"
PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$site" "$python" - "$work/prefix" <<'PY'
import sys
import moxsharedmemory as mox
assert mox._lib._name.startswith(sys.argv[1]), mox._lib._name
with mox.open(mox.REVIEW, 8) as r:
    r.set(0, 1)
    assert r.get(0, 1)
print("installed package uses", mox._lib._name, "version", mox.version())
PY
