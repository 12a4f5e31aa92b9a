# The Python package over the C interface: signals, data, pulses, errors, watch as a callback and
# as an iterator, a region shared with a C++ process, and a watch woken by its changes; arguments
# refused before the library sees them, the exceptions' kinds, regions dropped or collected
# inside callbacks, name prefixes per open, the version, and how the library is found.
import gc
import os
import queue
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import moxsharedmemory as mox


def own_names(prefix=None):
    """The named objects of this process's prefix that /dev/shm lists."""
    prefix = prefix or os.environ["MOXSM_NAME_PREFIX"]
    try:
        return {n for n in os.listdir("/dev/shm") if n.startswith(prefix)}
    except FileNotFoundError:
        return set()


def wait_until(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


def test_two_regions_share_signals_and_data_and_close_releases_the_view():
    with mox.open(mox.REVIEW, 32) as a, mox.open(mox.REVIEW, 32) as b:
        a.set(4, 63)
        assert b.get(4, 63) is True
        assert b.get(4, 62) is False
        assert b.words()[4] == 1 << 63
        assert len(a.data) == 32
        a.data[0:5] = b"hello"
        assert bytes(b.data[0:5]) == b"hello"
        b.clear()
        assert a.get(4, 63) is False
        assert bytes(a.data[0:5]) == b"hello"  # a clear leaves the data alone
        view = a.data
    with pytest.raises(ValueError):
        view[0]  # released at close, not a dangling pointer
    a.close()  # twice: nothing


def test_errors_carry_the_librarys_code():
    with pytest.raises(mox.MoxError) as e:
        mox.open(7, 0)
    assert e.value.code == mox.E_INVALID_ARGUMENT
    with mox.open(mox.INSPECT, 16) as r:
        for call in (lambda: r.set(5, 0), lambda: r.get(0, 64), lambda: r.pulse(-1, 0)):
            with pytest.raises(mox.MoxError) as e:
                call()
            assert e.value.code == mox.E_INVALID_ARGUMENT
        with pytest.raises(mox.MoxError) as e:
            mox.open(mox.INSPECT, 1 << 20)  # more than a page above what exists
        assert e.value.code == mox.E_REGION_TOO_SMALL
    with pytest.raises(mox.MoxError):
        r.set(0, 0)  # closed
    assert mox.version().count(".") == 3


def test_pulse_turns_on_then_off():
    with mox.open(mox.CONTROL) as r:
        r.pulse(2, 9, True, delay_ms=0, hold_ms=300)
        assert wait_until(lambda: r.get(2, 9))
        assert wait_until(lambda: not r.get(2, 9))


def test_watch_callback_and_iterator_see_another_regions_changes():
    with mox.open(mox.INSPECT) as watcher, mox.open(mox.INSPECT) as writer:
        seen = []
        lock = threading.Lock()

        def on_change(change):
            with lock:
                seen.append(change)

        writer.set(0, 3)
        watcher.watch(on_change, period_ms=20)
        with pytest.raises(mox.MoxError) as e:
            watcher.watch(on_change)
        assert e.value.code == mox.E_ALREADY_WATCHING
        assert wait_until(lambda: len(seen) >= 1)
        writer.set(0, 3, False)
        assert wait_until(lambda: len(seen) >= 2)
        watcher.unwatch()
        with lock:
            assert seen[:2] == [mox.Change(mox.INSPECT, 0, 3, True),
                                mox.Change(mox.INSPECT, 0, 3, False)]

        # The iterator: a watch while iterating, stopped when the loop ends.
        writer.set(1, 31)
        got = []
        for change in watcher.changes(period_ms=20, timeout=5.0):
            got.append(change)
            if change.bit == 40:
                break
            writer.set(2, 40)
        assert got == [mox.Change(mox.INSPECT, 1, 31, True), mox.Change(mox.INSPECT, 2, 40, True)]
        watcher.watch(on_change)  # stopped by the loop's end: a new watch may start
        watcher.unwatch()


def test_calls_that_would_wait_for_their_own_callback_raise_inside_it_and_close_finishes_after():
    with mox.open(mox.CONTROL) as r:
        results = []

        def on_change(change):
            try:
                r.unwatch()
                results.append("ok")
            except mox.StateError as e:
                results.append(e.code)
            r.set(0, 7)  # allowed
            results.append(r.get(0, 7))
            r.close()  # allowed too: released once this callback has returned
            results.append("closed")

        r.set(0, 1)
        names = own_names()
        assert names
        r.watch(on_change, period_ms=20)
        assert wait_until(lambda: len(results) >= 3)
        assert results == [mox.E_IN_CALLBACK, True, "closed"]
        with pytest.raises(mox.InvalidArgumentError, match="closed"):
            r.get(0, 7)
        assert wait_until(lambda: not (own_names() & names)), own_names() & names


@pytest.fixture
def cpp_holder():
    program = os.environ.get("MOXSM_MEMORY_CHILD")
    if not program:
        pytest.skip("MOXSM_MEMORY_CHILD (the C++ holder program) is not set")
    child = subprocess.Popen([program, "hold", "2", "40"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, bufsize=1)
    # Every read has a time-out: a hung child fails the test instead of stalling it.
    timer = threading.Timer(30.0, child.kill)
    timer.start()

    def ask(command):
        child.stdin.write(command + "\n")
        child.stdin.flush()
        return child.stdout.readline().strip()

    try:
        assert child.stdout.readline().strip() == "ready"
        yield ask
        child.stdin.write("quit\n")
        child.stdin.flush()
        assert child.wait(timeout=10) == 0
    finally:
        timer.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()


def test_a_python_and_a_cpp_process_share_one_region(cpp_holder):
    ask = cpp_holder
    with mox.open(mox.CONTROL, 40) as r:
        # Python to C++: a signal and a data byte.
        r.set(3, 17)
        r.data[39] = 0xA5
        assert ask("get 3 17") == "1"
        assert ask("rdata 39") == str(0xA5)
        # C++ to Python: a signal seen by the watch, and data.
        changes = r.changes(period_ms=20, timeout=10.0)
        assert next(changes) == mox.Change(mox.CONTROL, 3, 17, True)
        assert ask("set 1 5 1") == "ok"
        assert next(changes) == mox.Change(mox.CONTROL, 1, 5, True)
        changes.close()
        assert ask("wdata 0 66") == "ok"
        assert r.data[0] == 66


def _watch_queue(region, period_ms, wake):
    got = queue.Queue()
    region.watch(got.put, period_ms=period_ms, wake=wake)
    return got.get, region.unwatch


def _changes_queue(region, period_ms, wake):
    changes = region.changes(period_ms=period_ms, timeout=10.0, wake=wake)
    # A generator starts its watch at the first next(): a thread waits there for the change.
    got = queue.Queue()
    reader = threading.Thread(target=lambda: got.put(next(changes, None)), daemon=True)
    reader.start()
    return got.get, lambda: (reader.join(10.0), changes.close())


@pytest.mark.parametrize("start", [_watch_queue, _changes_queue], ids=["watch", "changes"])
def test_a_waking_watch_sees_another_processs_change_long_before_its_period(cpp_holder, start):
    ask = cpp_holder
    with mox.open(mox.CONTROL, 40) as r:
        r.clear()
        get, stop = start(r, 5000, True)
        try:
            # Past the first tick (1 s after the start); the next periodic one is 5 s away.
            time.sleep(1.5)
            written = time.monotonic()
            assert ask("set 1 5 1") == "ok"
            change = get(timeout=10.0)
            elapsed = time.monotonic() - written
        finally:
            stop()
        assert change == mox.Change(mox.CONTROL, 1, 5, True)
        assert elapsed < 2.5, "seen %.2f s after the write" % elapsed


# --- arguments are checked before the library sees them ---
# ctypes would wrap each of these silently: 2**32 + 1 to 1, -(2**32) + 2 to 2, 2**64 to 0,
# -1 to 0xFFFFFFFF (a pulse held for ever).
BAD_ARGUMENTS = [
    ("set index 2**32+1", lambda r: r.set(2**32 + 1, 3), mox.SignalIndexError, "index"),
    ("set index -(2**32)+2", lambda r: r.set(-(2**32) + 2, 7), mox.SignalIndexError, "index"),
    ("set bit 64", lambda r: r.set(0, 64), mox.SignalIndexError, "bit"),
    ("get bit 2**32", lambda r: r.get(0, 2**32), mox.SignalIndexError, "bit"),
    ("get index -1", lambda r: r.get(-1, 0), mox.SignalIndexError, "index"),
    ("pulse hold -1", lambda r: r.pulse(0, 0, hold_ms=-1), mox.InvalidArgumentError, "hold_ms"),
    ("pulse delay -1", lambda r: r.pulse(0, 0, delay_ms=-1), mox.InvalidArgumentError,
     "delay_ms"),
    ("pulse delay 2**32", lambda r: r.pulse(0, 0, delay_ms=2**32), mox.InvalidArgumentError,
     "delay_ms"),
    ("pulse hold for ever", lambda r: r.pulse(0, 0, hold_ms=2**32 - 1), mox.InvalidArgumentError,
     "hold_ms"),
    ("open data size 2**64", lambda r: mox.open(mox.CONTROL, 2**64), mox.InvalidArgumentError,
     "data_size"),
    ("open data size -1", lambda r: mox.open(mox.CONTROL, -1), mox.InvalidArgumentError,
     "data_size"),
    ("open type 2**32+2", lambda r: mox.open(2**32 + 2), mox.InvalidArgumentError, "memory_type"),
    ("open prefix with NUL", lambda r: mox.open(mox.CONTROL, 0, prefix="a\0b"),
     mox.InvalidArgumentError, "prefix"),
    ("watch period -1", lambda r: r.watch(print, period_ms=-1), mox.InvalidArgumentError,
     "period_ms"),
    ("watch period 2**32", lambda r: r.watch(print, period_ms=2**32), mox.InvalidArgumentError,
     "period_ms"),
    ("changes timeout -1", lambda r: r.changes(timeout=-1), mox.InvalidArgumentError, "timeout"),
    ("changes timeout nan", lambda r: r.changes(timeout=float("nan")), mox.InvalidArgumentError,
     "timeout"),
    ("set index 1.0", lambda r: r.set(1.0, 3), mox.ArgumentTypeError, "index"),
    ("open data size '8'", lambda r: mox.open(mox.CONTROL, "8"), mox.ArgumentTypeError,
     "data_size"),
    ("open prefix b''", lambda r: mox.open(mox.CONTROL, 0, prefix=b"x"), mox.ArgumentTypeError,
     "prefix"),
    ("watch not callable", lambda r: r.watch(None), mox.ArgumentTypeError, "callback"),
]


@pytest.mark.parametrize("call, kind, argument", [c[1:] for c in BAD_ARGUMENTS],
                         ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_before_the_library_and_change_nothing(call, kind, argument):
    with mox.open(mox.CONTROL, 8) as r:
        r.clear()
        with pytest.raises(kind) as e:
            call(r)
        assert isinstance(e.value, mox.MoxError) and e.value.code == mox.E_INVALID_ARGUMENT
        assert e.value.argument == argument and argument in str(e.value)
        if isinstance(e.value, ValueError):
            assert ".." in str(e.value) or "NUL" in str(e.value) or "0 or more" in str(e.value)
        assert r.words() == [0] * mox.WORDS  # nothing was turned on
        time.sleep(0.05)
        assert r.words() == [0] * mox.WORDS  # nor queued


def test_each_failure_is_the_builtin_exception_a_python_program_catches():
    cases = {
        mox.InvalidArgumentError: ValueError, mox.SignalIndexError: IndexError,
        mox.ArgumentTypeError: TypeError, mox.RegionTooSmallError: ValueError,
        mox.BadNameError: ValueError, mox.NotHeldError: FileNotFoundError,
        mox.AccessError: PermissionError, mox.MoxOSError: OSError, mox.StateError: RuntimeError,
    }
    for kind, builtin in cases.items():
        assert issubclass(kind, mox.MoxError) and issubclass(kind, builtin), kind
    with mox.open(mox.INSPECT, 16):
        with pytest.raises(mox.RegionTooSmallError) as e:
            mox.open(mox.INSPECT, 1 << 20)
    assert e.value.code == mox.E_REGION_TOO_SMALL
    with pytest.raises(ValueError) as e:
        mox.open(mox.INSPECT, 0, prefix="a/b")  # refused by the library: not a plain name
    assert isinstance(e.value, mox.BadNameError) and e.value.code == mox.E_BAD_NAME
    error = mox.AccessError(mox.E_ACCESS, 13, "open")
    assert error.errno == 13 and "system error 13" in str(error)
    with mox.open(mox.INSPECT) as r:
        r.watch(print, period_ms=1000)
        with pytest.raises(mox.StateError) as e:
            r.watch(print)
        assert e.value.code == mox.E_ALREADY_WATCHING


def test_a_prefix_per_open_names_a_region_of_its_own():
    base = os.environ["MOXSM_NAME_PREFIX"]
    first, second = base + "p1_", base + "p2_"
    with mox.open(mox.REVIEW, 8, prefix=first) as a, mox.open(mox.REVIEW, 8, prefix=second) as b, \
            mox.open(mox.REVIEW, 8, prefix=first) as a2:
        a.set(2, 2)
        assert a2.get(2, 2) and not b.get(2, 2)
        assert any(n.startswith(first) for n in own_names(first))
        assert any(n.startswith(second) for n in own_names(second))
    assert wait_until(lambda: not own_names(first) and not own_names(second))


def test_the_version_is_the_librarys():
    assert mox.__version__ == mox.version()
    expected = os.environ.get("MOXSM_EXPECTED_VERSION")
    if expected:
        assert mox.__version__ == expected


# --- regions dropped or collected anywhere ---
# Each in a process of its own: what failed here was a crash. The child prints "done" once its
# region's names have gone (the library released it), and exits 0.
DROPS = {
    "last reference dropped in its own callback": """
        holder = [mox.open(mox.CONTROL, 8)]
        holder[0].set(0, 1)
        holder[0].set(0, 2)
        seen = []

        def on_change(change):
            seen.append(change)
            holder.clear()  # the last reference: the region goes inside its own callback

        holder[0].watch(on_change, period_ms=5)
        wait(lambda: seen)
    """,
    "collected in a cycle on another watch's thread": """
        gc.disable()
        other = mox.open(mox.REVIEW)
        other.set(1, 1)
        region = mox.open(mox.CONTROL, 8)
        calls = []
        region.watch(lambda c: calls.append(region), period_ms=1)  # region -> callback -> region
        region.set(0, 1)
        wait(lambda: calls)
        del region, calls  # garbage now, in a cycle, while its watch keeps ticking
        collected = []
        other.watch(lambda c: collected.append(gc.collect()), period_ms=5)
        wait(lambda: collected)
    """,
    "collected in a cycle on its own callback thread": """
        gc.disable()
        region = mox.open(mox.CONTROL, 8)
        region.set(0, 1)
        region.set(0, 2)
        calls = []
        region.me = region  # a cycle that its callback has no part in
        region.watch(lambda change: calls.append(gc.collect()), period_ms=5)
        del region
        wait(lambda: len(calls) >= 2)
        gc.collect()  # and once more outside, while the watch may tick
    """,
    "each callback unwatching the other's region, then both dropped": """
        regions = [mox.open(mox.CONTROL, 8), mox.open(mox.CONTROL, 8)]
        regions[0].set(0, 1)
        inside = threading.Barrier(2, timeout=5)
        done = []

        def on_change(i):
            def callback(change):
                if i not in done:
                    inside.wait()  # both inside at once: each unwatch meets the other's tick
                    regions[1 - i].unwatch()
                    done.append(i)
            return callback

        for i in (0, 1):
            regions[i].watch(on_change(i), period_ms=5)
        wait(lambda: len(done) == 2)
        regions.clear()
    """,
}


@pytest.mark.parametrize("body", list(DROPS.values()), ids=list(DROPS))
def test_a_region_dropped_or_collected_anywhere_never_crashes_and_leaves_no_names(body, tmp_path):
    prefix = os.environ["MOXSM_NAME_PREFIX"] + "drop%d_" % len(body)
    script = textwrap.dedent("""
        import faulthandler, gc, os, sys, threading, time
        faulthandler.enable()
        import moxsharedmemory as mox

        def wait(predicate, seconds=10.0):
            deadline = time.monotonic() + seconds
            while not predicate():
                if time.monotonic() > deadline:
                    sys.exit("timed out")
                time.sleep(0.005)
        """) + textwrap.dedent(body) + textwrap.dedent("""
        prefix = os.environ["MOXSM_NAME_PREFIX"]
        wait(lambda: not [n for n in os.listdir("/dev/shm") if n.startswith(prefix)
                          and ("Control" in n)])
        print("done")
        """)
    env = dict(os.environ, MOXSM_NAME_PREFIX=prefix,
               PYTHONPATH=os.path.dirname(os.path.dirname(mox.__file__)))
    child = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0 and child.stdout.strip() == "done", child.stderr
    assert wait_until(lambda: not own_names(prefix))  # the other regions went at its exit


def test_the_library_not_found_names_moxsm_library(tmp_path):
    package = os.path.dirname(mox.__file__)
    shutil.copytree(package, tmp_path / "moxsharedmemory")
    env = {k: v for k, v in os.environ.items() if k != "MOXSM_LIBRARY"}
    env.update(PYTHONPATH=str(tmp_path), LD_LIBRARY_PATH="")
    probe = "import moxsharedmemory"
    wrong = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                           env=dict(env, MOXSM_LIBRARY=str(tmp_path / "nothing.so")), timeout=60)
    assert wrong.returncode != 0
    assert "ImportError" in wrong.stderr and "MOXSM_LIBRARY=" in wrong.stderr, wrong.stderr
    import ctypes.util
    if ctypes.util.find_library("MoxSharedMemory"):
        pytest.skip("the system's loader finds an installed library")
    missing = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                             env=env, timeout=60)
    assert missing.returncode != 0
    assert "ImportError" in missing.stderr and "set MOXSM_LIBRARY" in missing.stderr, \
        missing.stderr
