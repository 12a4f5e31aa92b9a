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
loader; when it is not found, the import raises ImportError naming MOXSM_LIBRARY.

Every argument is checked before the library sees it. Every failure raises a MoxError, which
carries the library's code and, for a failure of the system, the system's own error code; each
kind is also the built-in exception a Python program would catch for it (InvalidArgumentError is
a ValueError, AccessError a PermissionError, NotHeldError a FileNotFoundError, ...).
"""

import atexit
import ctypes
import ctypes.util
import itertools
import math
import operator
import os
import queue
import sys
import weakref
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple, Type, TypeVar

from ._version import __version__

__all__ = ["INSPECT", "REVIEW", "CONTROL", "WORDS", "BITS", "MAX_DATA_SIZE", "Change", "MoxError",
           "InvalidArgumentError", "SignalIndexError", "ArgumentTypeError", "RegionTooSmallError",
           "BadNameError", "NotHeldError", "AccessError", "MoxOSError", "StateError", "Region",
           "open", "version", "__version__"]

INSPECT, REVIEW, CONTROL = 0, 1, 2
WORDS, BITS = 5, 64
MAX_DATA_SIZE = 4294967214  # MOXSM_MAX_DATA_SIZE
_MAX_PERIOD_MS = 0xFFFFFFFF
_MAX_TIME_MS = 0xFFFFFFFE  # 0xFFFFFFFF stands for "for ever" in the library, which it refuses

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
E_NO_SLOTS = 12
E_DAMAGED = 13
E_WRONG_TYPE = 14

# Flags of moxsm_watch_ex.
_WATCH_WAKE = 0x1


class Change(NamedTuple):
    """One signal whose value changed: on is True when it is now on."""

    memory_type: int
    # The signal's word index; as a field it hides the tuple's index() method, as it always did.
    index: int  # type: ignore[assignment]
    bit: int
    on: bool


# --- errors ---

class MoxError(Exception):
    """A call of the library failed, or was refused before it: code is the library's reason (one
    of the E_ constants), system_error the system's own code (errno, or GetLastError on Windows)
    or 0. Every exception of this package is a MoxError."""

    code: int
    system_error: int

    def __init__(self, code: int, system_error: int = 0, what: str = "",
                 message: Optional[str] = None) -> None:
        if message is None:
            message = _lib.moxsm_strerror(code).decode("ascii", "replace")
            if system_error:
                message += " (system error %d: %s)" % (system_error, os.strerror(system_error))
        text = "%s: %s" % (what, message) if what else message
        super().__init__(text)
        self.code = code
        self.system_error = system_error
        if isinstance(self, OSError):
            # The attributes an OSError handler reads; errno only when the system gave one.
            setattr(self, "errno", system_error or None)
            setattr(self, "strerror", text)

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class InvalidArgumentError(MoxError, ValueError):
    """An argument out of its range, or a closed region: argument names it ("" when the library
    refused it)."""

    argument: str = ""


class SignalIndexError(InvalidArgumentError, IndexError):
    """A word index outside 0..4 or a bit number outside 0..63."""


class ArgumentTypeError(MoxError, TypeError):
    """An argument of the wrong type (an int expected, a callable, ...)."""

    argument: str = ""


class RegionTooSmallError(MoxError, ValueError):
    """The region exists already with a data area smaller than the data_size asked for."""


class BadNameError(MoxError, ValueError):
    """The system refused the region's name with its prefix."""


class NotHeldError(MoxError, FileNotFoundError):
    """The region holds no usable memory (for instance in a child process made by fork)."""


class AccessError(MoxError, PermissionError):
    """The region or its lock belongs to another user, or has a refused access mode."""


class MoxOSError(MoxError, OSError):
    """No room, a limit or a resource of the system, or another failure of the system."""


class StateError(MoxError, RuntimeError):
    """A call the region's state refuses: a second watch, or watch/unwatch from inside the
    region's own callback."""


_ERRORS: Dict[int, Type[MoxError]] = {
    E_INVALID_ARGUMENT: InvalidArgumentError,
    E_NOT_HELD: NotHeldError,
    E_ACCESS: AccessError,
    E_NO_SPACE: MoxOSError,
    E_FILE_SIZE_LIMIT: MoxOSError,
    E_REGION_TOO_SMALL: RegionTooSmallError,
    E_BAD_NAME: BadNameError,
    E_NO_RESOURCES: MoxOSError,
    E_ALREADY_WATCHING: StateError,
    E_IN_CALLBACK: StateError,
    E_SYSTEM: MoxOSError,
    E_NO_SLOTS: MoxOSError,
    E_DAMAGED: MoxOSError,
    E_WRONG_TYPE: MoxOSError,
}


def _error(code: int, system_error: int = 0, what: str = "") -> MoxError:
    return _ERRORS.get(code, MoxError)(code, system_error, what)


_ArgError = TypeVar("_ArgError", InvalidArgumentError, ArgumentTypeError)


def _refuse(cls: Type[_ArgError], what: str, argument: str, message: str) -> _ArgError:
    code = E_INVALID_ARGUMENT
    e = cls(code, 0, what, "%s %s" % (argument, message))
    e.argument = argument
    return e


def _int(what: str, argument: str, value: Any, low: int, high: int,
         error: Type[InvalidArgumentError] = InvalidArgumentError) -> int:
    """value as an int in low..high, or the exception that says which argument and range."""
    try:
        number = operator.index(value)
    except TypeError:
        raise _refuse(ArgumentTypeError, what, argument,
                      "must be an int, not %s" % type(value).__name__) from None
    if not low <= number <= high:
        raise _refuse(error, what, argument, "must be in %d..%d, not %d" % (low, high, number))
    return number


def _signal(what: str, index: Any, bit: Any) -> Tuple[int, int]:
    return (_int(what, "index", index, 0, WORDS - 1, SignalIndexError),
            _int(what, "bit", bit, 0, BITS - 1, SignalIndexError))


# --- the library ---

def _candidates() -> Iterator[str]:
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


def _load() -> ctypes.CDLL:
    explicit = os.environ.get("MOXSM_LIBRARY")
    if explicit:
        try:
            return ctypes.CDLL(explicit)
        except OSError as e:
            raise ImportError("moxsharedmemory: MOXSM_LIBRARY=%s cannot be loaded: %s"
                              % (explicit, e)) from None
    errors = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            errors.append("%s: %s" % (path, e))
    raise ImportError("moxsharedmemory: the MoxSharedMemory library was not found; set "
                      "MOXSM_LIBRARY to its path (tried " + "; ".join(errors) + ")")


_CHANGE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_int)


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    region_p = ctypes.c_void_p
    table: List[Tuple[str, Any, List[Any]]] = [
        ("moxsm_open", ctypes.c_int, [ctypes.c_int, ctypes.c_size_t, ctypes.POINTER(region_p)]),
        ("moxsm_open_ex", ctypes.c_int, [ctypes.c_int, ctypes.c_size_t, ctypes.c_char_p,
                                         ctypes.POINTER(region_p)]),
        ("moxsm_close", ctypes.c_int, [region_p]),
        ("moxsm_set", ctypes.c_int, [region_p, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
        ("moxsm_get", ctypes.c_int, [region_p, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int)]),
        ("moxsm_pulse", ctypes.c_int, [region_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                       ctypes.c_uint, ctypes.c_uint]),
        ("moxsm_clear", ctypes.c_int, [region_p]),
        ("moxsm_data", ctypes.c_void_p, [region_p, ctypes.POINTER(ctypes.c_size_t)]),
        ("moxsm_signals", ctypes.c_void_p, [region_p]),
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


def version() -> str:
    """The library's version, "major.minor.patch.tweak" (the package's is __version__)."""
    return str(_lib.moxsm_version().decode("ascii"))


def _check(rc: int, what: str) -> None:
    if rc != OK:
        raise _error(rc, _lib.moxsm_last_system_error() if rc != E_INVALID_ARGUMENT else 0, what)


# --- change callbacks ---
# One ctypes callback for every watch, made once and never freed: a region may be dropped or
# collected anywhere, inside its own callback too, and the library may still be inside the
# callback then. The watch's user pointer is the region's key; the callback finds the region
# through a weak reference, so that a watching region that nothing else holds can still go.
_regions_by_key: Dict[int, "weakref.ref[Region]"] = {}
_keys = itertools.count(1)


def _dispatch(user: Optional[int], memory_type: int, index: int, bit: int, on: int) -> None:
    ref = _regions_by_key.get(user or 0)
    region = ref() if ref is not None else None
    callback = region._callback if region is not None else None
    if callback is not None:
        callback(Change(memory_type, index, bit, bool(on)))


_DISPATCH = _CHANGE_FN(_dispatch)

# Regions still open when the interpreter ends are closed first, so that no watch calls into an
# interpreter that is going away.
_open_regions: "weakref.WeakSet[Region]" = weakref.WeakSet()


@atexit.register
def _close_all() -> None:
    for region in list(_open_regions):
        try:
            region.close()
        except MoxError:
            pass


_Self = TypeVar("_Self", bound="Region")


class Region:
    """This process's hold of one memory type's region. Use it as a context manager, or call
    close(). Its methods may be called from several threads, and from inside a watch callback,
    except watch and unwatch, which raise StateError (E_IN_CALLBACK) there. A region closed, or
    dropped, from inside a callback is released once the callback has returned."""

    memory_type: int

    def __init__(self, memory_type: int, data_size: int = 0, prefix: Optional[str] = None) -> None:
        self._handle: Optional[ctypes.c_void_p] = None
        self._callback: Optional[Callable[[Change], object]] = None
        self._view: Optional[memoryview] = None
        self._key = next(_keys)
        what = "open"
        memory_type = _int(what, "memory_type", memory_type, INSPECT, CONTROL)
        data_size = _int(what, "data_size", data_size, 0, MAX_DATA_SIZE)
        handle = ctypes.c_void_p()
        if prefix is None:
            rc = _lib.moxsm_open(memory_type, data_size, ctypes.byref(handle))
        else:
            if not isinstance(prefix, str):
                raise _refuse(ArgumentTypeError, what, "prefix",
                              "must be a str or None, not %s" % type(prefix).__name__)
            if "\0" in prefix:
                raise _refuse(InvalidArgumentError, what, "prefix", "must not contain NUL")
            rc = _lib.moxsm_open_ex(memory_type, data_size, prefix.encode("utf-8"),
                                    ctypes.byref(handle))
        _check(rc, "open(%r, %r%s)" % (memory_type, data_size,
                                       "" if prefix is None else ", prefix=%r" % prefix))
        self._handle = handle
        self.memory_type = memory_type
        _regions_by_key[self._key] = weakref.ref(self)
        _open_regions.add(self)

    # --- lifetime ---
    def close(self) -> None:
        """Stops the watch, waits for a running pulse, withdraws queued ones and releases the
        region (from inside a callback, once the callbacks have returned). The data memoryview is
        released; any slice of it must not be used after this. Closing twice does nothing."""
        handle = self._handle
        if handle is None:
            return
        # Refused from now on; the callback finds nothing to call.
        self._handle = None
        callback, self._callback = self._callback, None
        ref = _regions_by_key.pop(self._key, None)
        rc = _lib.moxsm_close(handle)
        if rc != OK:
            self._handle, self._callback = handle, callback
            if ref is not None:
                _regions_by_key[self._key] = ref
            _check(rc, "close")
        if self._view is not None:
            self._view.release()
            self._view = None

    def __enter__(self: _Self) -> _Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def _h(self, what: str) -> ctypes.c_void_p:
        if self._handle is None:
            raise InvalidArgumentError(E_INVALID_ARGUMENT, 0, what, "the region is closed")
        return self._handle

    # --- signals ---
    def set(self, index: int, bit: int, on: object = True) -> None:
        """Turns signal (index 0..4, bit 0..63) on or off at once."""
        i, b = _signal("set", index, bit)
        _check(_lib.moxsm_set(self._h("set"), i, b, 1 if on else 0), "set")

    def get(self, index: int, bit: int) -> bool:
        """Reads signal (index, bit): True when on."""
        i, b = _signal("get", index, bit)
        value = ctypes.c_int()
        _check(_lib.moxsm_get(self._h("get"), i, b, ctypes.byref(value)), "get")
        return bool(value.value)

    def pulse(self, index: int, bit: int, on: object = True, delay_ms: int = 0,
              hold_ms: int = 0) -> None:
        """Writes the signal with on after delay_ms, and with the opposite value hold_ms later;
        returns at once. Both times are 0..4294967294 ms."""
        i, b = _signal("pulse", index, bit)
        delay = _int("pulse", "delay_ms", delay_ms, 0, _MAX_TIME_MS)
        hold = _int("pulse", "hold_ms", hold_ms, 0, _MAX_TIME_MS)
        _check(_lib.moxsm_pulse(self._h("pulse"), i, b, 1 if on else 0, delay, hold), "pulse")

    def clear(self) -> None:
        """Turns all 320 signals off; this region's own watch reports none of them."""
        _check(_lib.moxsm_clear(self._h("clear")), "clear")

    def words(self) -> List[int]:
        """The five signal words as integers, read without a lock."""
        base = _lib.moxsm_signals(self._h("words"))
        if not base:
            raise InvalidArgumentError(E_INVALID_ARGUMENT, 0, "words", "the region is closed")
        return list((ctypes.c_uint64 * WORDS).from_address(base))

    # --- data area ---
    @property
    def data(self) -> memoryview:
        """The data area as a writable memoryview of bytes (empty for a data size of 0). Its
        synchronisation with other processes is the application's."""
        if self._view is None:
            size = ctypes.c_size_t()
            address = _lib.moxsm_data(self._h("data"), ctypes.byref(size))
            if not address:
                return memoryview(b"")
            array = (ctypes.c_ubyte * size.value).from_address(address)
            self._view = memoryview(array).cast("B")
        return self._view

    # --- changes ---
    def watch(self, callback: Callable[[Change], object], period_ms: int = 100,
              wake: bool = False) -> None:
        """Calls callback(change) for every signal that changed between two ticks, on the
        library's thread: the first tick 1 second from now (it reports every signal that is on),
        then one every period_ms (0..4294967295; 0: that first tick only). With wake=True a change
        that any process makes through the library also brings a tick at once. An exception in
        the callback is printed and ignored."""
        if not callable(callback):
            raise _refuse(ArgumentTypeError, "watch", "callback",
                          "must be callable, not %s" % type(callback).__name__)
        period = _int("watch", "period_ms", period_ms, 0, _MAX_PERIOD_MS)
        handle = self._h("watch")
        if self._callback is not None:
            raise StateError(E_ALREADY_WATCHING, 0, "watch")
        self._callback = callback
        rc = _lib.moxsm_watch_ex(handle, period, _WATCH_WAKE if wake else 0, _DISPATCH,
                                 self._key)
        if rc != OK:
            self._callback = None
            _check(rc, "watch")

    def unwatch(self) -> None:
        """Stops the watch; once this returns the callback is not called again (from inside
        another region's callback it does not wait: a call that has begun runs to its end)."""
        _check(_lib.moxsm_unwatch(self._h("unwatch")), "unwatch")
        self._callback = None

    def changes(self, period_ms: int = 100, timeout: Optional[float] = None,
                wake: bool = False) -> Iterator[Change]:
        """An iterator of Change: runs a watch (with period_ms and wake as for watch) while it is
        being iterated and stops it when the iteration ends. With a timeout (seconds, 0 or more),
        it ends when no change came for that long."""
        period = _int("changes", "period_ms", period_ms, 0, _MAX_PERIOD_MS)
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
                raise _refuse(ArgumentTypeError, "changes", "timeout",
                              "must be a number of seconds or None, not %s"
                              % type(timeout).__name__)
            if not (timeout >= 0 and math.isfinite(timeout)):
                raise _refuse(InvalidArgumentError, "changes", "timeout",
                              "must be 0 or more seconds, not %r" % timeout)
        self._h("changes")
        return self._changes(period, timeout, wake)

    def _changes(self, period_ms: int, timeout: Optional[float], wake: bool) -> Iterator[Change]:
        pending: "queue.Queue[Change]" = queue.Queue()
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


def open(memory_type: int, data_size: int = 0,  # noqa: A001 - the library's own name for it
         prefix: Optional[str] = None) -> Region:
    """Creates or opens the region of memory_type (INSPECT, REVIEW or CONTROL) with room for
    data_size bytes of data (0..MAX_DATA_SIZE); returns a Region to use with "with". prefix, when
    given, is the name prefix of the region's named objects in place of the environment's
    MOXSM_NAME_PREFIX ("" for none; on Windows only "")."""
    return Region(memory_type, data_size, prefix)

