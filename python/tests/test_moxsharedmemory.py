# The Python package over the C interface: signals, data, pulses, errors, watch as a callback and
# as an iterator, a region shared with a C++ process, and a watch woken by its changes.
import os
import queue
import subprocess
import threading
import time

import pytest

import moxsharedmemory as mox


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


def test_calls_that_would_wait_for_their_own_callback_raise_inside_it():
    with mox.open(mox.CONTROL) as r:
        results = []

        def on_change(change):
            for call in (r.unwatch, r.close):
                try:
                    call()
                    results.append("ok")
                except mox.MoxError as e:
                    results.append(e.code)
            r.set(0, 7)  # allowed

        r.set(0, 1)
        r.watch(on_change, period_ms=20)
        assert wait_until(lambda: len(results) >= 2)
        r.unwatch()
        assert results[:2] == [mox.E_IN_CALLBACK, mox.E_IN_CALLBACK]
        assert r.get(0, 7)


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
