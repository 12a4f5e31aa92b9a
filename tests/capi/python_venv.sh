#!/usr/bin/env bash
# The Python package as a user installs it: pip into a fresh virtual environment, offline, with
# Debian's setuptools (no build isolation), then imported from there and used against the build's
# library. mypy --strict then checks a user's program against the installed package (its py.typed
# marker makes the hints visible) and refuses one that passes a wrong type.
# Usage: python_venv.sh <source dir> <work dir> <python3> <library>
set -euo pipefail
src=$1 work=$2 python=$3 lib=$4
rm -rf "$work"
mkdir -p "$work"
# A copy: building in the source tree would leave build/ and an .egg-info there.
cp -r "$src/python" "$work/src"
find "$work/src" -name __pycache__ -prune -exec rm -rf {} +
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --no-index --no-build-isolation --no-cache-dir \
  --disable-pip-version-check -q "$work/src"
rm -rf "$work/src"  # from here on only the installed copy exists
cd "$work"
export MOXSM_LIBRARY=$lib MOXSM_NAME_PREFIX="moxsmtest$$_" PYTHONDONTWRITEBYTECODE=1
"$work/venv/bin/python" - <<'PY'
import os, sys
import moxsharedmemory as mox
assert mox.__file__.startswith(sys.prefix + os.sep), mox.__file__
assert mox.__version__ == mox.version(), (mox.__version__, mox.version())
with mox.open(mox.REVIEW, 8) as r:
    r.set(0, 1)
    assert r.get(0, 1)
print("venv package", mox.__file__, "version", mox.__version__)
PY
cat > good.py <<'PY'
import moxsharedmemory as mox

def first_on(region: mox.Region) -> bool:
    return region.get(0, 1)

with mox.open(mox.REVIEW, 8, prefix=None) as r:
    flag: bool = first_on(r)
    r.pulse(0, 1, True, delay_ms=0, hold_ms=10)
    words: list[int] = r.words()
    for change in r.changes(period_ms=10, timeout=0.0):
        on: bool = change.on
version: str = mox.__version__
PY
printf 'import moxsharedmemory as mox\nmox.open(mox.REVIEW).set("0", 1)\n' > bad.py
mypy() { "$python" -m mypy --strict --cache-dir /dev/null --python-executable "$work/venv/bin/python" "$@"; }
mypy good.py
if out=$(mypy bad.py 2>&1); then
  echo "mypy accepted a str for an index: $out"
  exit 1
fi
echo "mypy refuses the wrong type: ${out%%$'\n'*}"
