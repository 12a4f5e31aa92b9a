"""MoxSharedMemory from Python: the 320 signals and the data area of a memory type's region,
shared with every other process (C++, C, Python) that holds it. Pure Python over the library's C
interface (ctypes); no compiled extension.

    import moxsharedmemory as mox

    with mox.open(mox.CONTROL, 64) as region:
        region.set(0, 3, True)
        region.pulse(1, 0, True, delay_ms=0, hold_ms=500)
        region.data[0:4] = b"abcd"
        for change in region.changes(period_ms=50, timeout=5.0):
            print(change.index, change.bit, change.on)

A watch ticks once every period_ms. With wake=True (watch and changes) it is also woken as soon
as any process changes a signal of the memory type through the library (set, pulse, clear, or the
C and C++ interfaces' writes) and ticks at once, so a long period costs no delay; it takes one more
thread of the library. Writes made straight into the signal block wake nobody.

The library is found through the environment variable MOXSM_LIBRARY (a path), then next to this
package (and in the lib directories of the prefix it is installed under), then by the system's
loader. Every failure raises MoxError, which carries the library's code and, for a failure of the
system, the system's own error code.
"""

import atexit
import collections
import ctypes
import ctypes.util
import os
import queue
import sys
import weakref

__all__ = ["INSPECT", "REVIEW", "CONTROL", "WORDS", "BITS", "Change", "MoxError", "Region",
           "open", "version"]

INSPECT, REVIEW, CONTROL = 0, 1, 2
WORDS, BITS = 5, 64

# The result codes of the C interface (moxsm_result).
OK = 0
E_INVALID_ARGUMENT = 1
E_NOT_HELD = 2
E_ACCESS = 3
E_NO_SPACE = 4
E_FILE_SIZE_LIMIT = 5
E_REGION_TOO_SMALL = 6
E_BAD_NAME = 7
E_NO_RESOURCES = 8
E_ALREADY_WATCHING = 9
E_IN_CALLBACK = 10
E_SYSTEM = 11

# Flags of moxsm_watch_ex.
_WATCH_WAKE = 0x1

Change = collections.namedtuple("Change", "memory_type index bit on")
Change.__doc__ = "One signal whose value changed: on is True when it is now on."


class MoxError(Exception):
    """A call of the library failed: code is the library's reason (one of the E_ constants),
    system_error the system's own code (errno, or GetLastError on Windows) or 0."""

    def __init__(self, code, system_error=0, what=""):
        self.code = code
        self.system_error = system_error
        text = _lib.moxsm_strerror(code).decode("ascii", "replace")
        if system_error:
            text += " (system error %d: %s)" % (system_error, os.strerror(system_error))
        super().__init__("%s: %s" % (what, text) if what else text)


_CHANGE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int)


def _candidates():
    names = ["MoxSharedMemory.dll"] if sys.platform == "win32" else [
        "libMoxSharedMemory.so.1", "libMoxSharedMemory.so"]
    here = os.path.dirname(os.path.abspath(__file__))
    # Installed as <prefix>/lib/python3/dist-packages/moxsharedmemory: the library is in
    # <prefix>/lib or <prefix>/lib/<multiarch>, or in <prefix>/bin on Windows.
    prefix = os.path.normpath(os.path.join(here, "..", "..", "..", ".."))
    dirs = [here, os.path.dirname(here), os.path.join(prefix, "lib"), os.path.join(prefix, "bin")]
    lib = os.path.join(prefix, "lib")
    if os.path.isdir(lib):
        dirs += [os.path.join(lib, d) for d in sorted(os.listdir(lib)) if "-linux-" in d]
    for d in dirs:
        for n in names:
            path = os.path.join(d, n)
            if os.path.exists(path):
                yield path
    found = ctypes.util.find_library("MoxSharedMemory")
    if found:
        yield found
    yield names[0]  # the loader's own search path (LD_LIBRARY_PATH, PATH)


def _load():
    explicit = os.environ.get("MOXSM_LIBRARY")
    paths = [explicit] if explicit else list(_candidates())
    errors = []
    for path in paths:
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append("%s: %s" % (path, e))
    raise ImportError("MoxSharedMemory library not found (set MOXSM_LIBRARY): " +
                      "; ".join(errors))


def _declare(lib):
    region_p = ctypes.c_void_p
    table = [
        ("moxsm_open", ctypes.c_int, [ctypes.c_int, ctypes.c_size_t, ctypes.POINTER(region_p)]),
        ("moxsm_close", ctypes.c_int, [region_p]),
        ("moxsm_set", ctypes.c_int, [region_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
        ("moxsm_get", ctypes.c_int, [region_p, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int)]),
        ("moxsm_pulse", ctypes.c_int, [region_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint]),
        ("moxsm_clear", ctypes.c_int, [region_p]),
        ("moxsm_data", ctypes.c_void_p, [region_p, ctypes.POINTER(ctypes.c_size_t)]),
        ("moxsm_signals", ctypes.c_void_p, [region_p]),
        ("moxsm_watch", ctypes.c_int, [region_p, ctypes.c_uint, _CHANGE_FN, ctypes.c_void_p]),
        ("moxsm_watch_ex", ctypes.c_int, [region_p, ctypes.c_uint, ctypes.c_uint, _CHANGE_FN,
                                          ctypes.c_void_p]),
        ("moxsm_unwatch", ctypes.c_int, [region_p]),
        ("moxsm_strerror", ctypes.c_char_p, [ctypes.c_int]),
        ("moxsm_last_system_error", ctypes.c_int, []),
        ("moxsm_version", ctypes.c_char_p, []),
    ]
    for name, restype, argtypes in table:
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


_lib = _declare(_load())


def version():
    """The library's version, "major.minor.patch.tweak"."""
    return _lib.moxsm_version().decode("ascii")


def _check(rc, what):
    if rc != OK:
        raise MoxError(rc, _lib.moxsm_last_system_error() if rc != E_INVALID_ARGUMENT else 0,
                       what)


# Regions still open when the interpreter ends are closed first, so that no watch calls into an
# interpreter that is going away.
_open_regions = weakref.WeakSet()


@atexit.register
def _close_all():
    for region in list(_open_regions):
        try:
            region.close()
        except MoxError:
            pass


class Region:
    """This process's hold of one memory type's region. Use it as a context manager, or call
    close(). Its methods may be called from several threads, and from inside a watch callback,
    except watch, unwatch and close, which raise MoxError (E_IN_CALLBACK) there."""

    def __init__(self, memory_type, data_size=0):
        handle = ctypes.c_void_p()
        _check(_lib.moxsm_open(memory_type, data_size, ctypes.byref(handle)),
               "open(%r, %r)" % (memory_type, data_size))
        self._handle = handle
        self.memory_type = memory_type
        self._callback = None  # the ctypes callback object, kept alive while the watch runs
        self._view = None
        _open_regions.add(self)

    # --- lifetime ---
    def close(self):
        """Stops the watch, waits for a running pulse, withdraws queued ones and releases the
        region. The data memoryview is released; any slice of it must not be used after this.
        Closing twice does nothing."""
        if self._handle is None:
            return
        _check(_lib.moxsm_close(self._handle), "close")
        self._handle = None
        self._callback = None
        if self._view is not None:
            self._view.release()
            self._view = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _h(self):
        if self._handle is None:
            raise MoxError(E_INVALID_ARGUMENT, 0, "the region is closed")
        return self._handle

    # --- signals ---
    def set(self, index, bit, on=True):
        """Turns signal (index 0..4, bit 0..63) on or off at once."""
        _check(_lib.moxsm_set(self._h(), index, bit, 1 if on else 0), "set")

    def get(self, index, bit):
        """Reads signal (index, bit): True when on."""
        value = ctypes.c_int()
        _check(_lib.moxsm_get(self._h(), index, bit, ctypes.byref(value)), "get")
        return bool(value.value)

    def pulse(self, index, bit, on=True, delay_ms=0, hold_ms=0):
        """Writes the signal with on after delay_ms, and with the opposite value hold_ms later;
        returns at once."""
        _check(_lib.moxsm_pulse(self._h(), index, bit, 1 if on else 0, delay_ms, hold_ms),
               "pulse")

    def clear(self):
        """Turns all 320 signals off; this region's own watch reports none of them."""
        _check(_lib.moxsm_clear(self._h()), "clear")

    def words(self):
        """The five signal words as integers, read without a lock."""
        base = _lib.moxsm_signals(self._h())
        return list((ctypes.c_uint64 * WORDS).from_address(base))

    # --- data area ---
    @property
    def data(self):
        """The data area as a writable memoryview of bytes (empty for a data size of 0). Its
        synchronisation with other processes is the application's."""
        if self._view is None:
            size = ctypes.c_size_t()
            address = _lib.moxsm_data(self._h(), ctypes.byref(size))
            if not address:
                return memoryview(b"")
            self._view = memoryview((ctypes.c_ubyte * size.value).from_address(address)).cast("B")
        return self._view

    # --- changes ---
    def watch(self, callback, period_ms=100, wake=False):
        """Calls callback(change) for every signal that changed between two ticks, on the
        library's thread: the first tick 1 second from now (it reports every signal that is on),
        then one every period_ms. With wake=True a change that any process makes through the
        library also brings a tick at once. An exception in the callback is printed and
        ignored."""
        if self._callback is not None:
            raise MoxError(E_ALREADY_WATCHING, 0, "watch")

        def forward(user, memory_type, index, bit, on):
            callback(Change(memory_type, index, bit, bool(on)))

        fn = _CHANGE_FN(forward)
        if wake:
            rc = _lib.moxsm_watch_ex(self._h(), period_ms, _WATCH_WAKE, fn, None)
        else:
            rc = _lib.moxsm_watch(self._h(), period_ms, fn, None)
        _check(rc, "watch")
        self._callback = fn

    def unwatch(self):
        """Stops the watch; once this returns the callback is not called again."""
        _check(_lib.moxsm_unwatch(self._h()), "unwatch")
        self._callback = None

    def changes(self, period_ms=100, timeout=None, wake=False):
        """An iterator of Change: runs a watch (with wake as for watch) while it is being
        iterated and stops it when the iteration ends. With a timeout (seconds), it ends when no
        change came for that long."""
        pending = queue.Queue()
        self.watch(pending.put, period_ms, wake)
        try:
            while True:
                try:
                    yield pending.get(timeout=timeout)
                except queue.Empty:
                    return
        finally:
            if self._handle is not None:
                self.unwatch()


def open(memory_type, data_size=0):  # noqa: A001 - the library's own name for it
    """Creates or opens the region of memory_type (INSPECT, REVIEW or CONTROL) with room for
    data_size bytes of data; returns a Region to use with "with"."""
    return Region(memory_type, data_size)
