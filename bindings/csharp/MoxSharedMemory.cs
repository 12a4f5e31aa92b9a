// MoxSharedMemory for .NET: one file to add to a project. It calls the library's C interface
// (MoxSharedMemoryC.h) through P/Invoke: MoxSharedMemory.dll on Windows, libMoxSharedMemory.so on
// Linux. 64-bit processes only. Compiles with Mono's mcs and with a current .NET SDK. The Span
// members come with MOXSM_SPAN, defined here on .NET (Core) 2.1 and later unless MOXSM_NO_SPAN
// is, and need unsafe code allowed (AllowUnsafeBlocks). See docs/dotnet.md.
//
// mcs knows no #nullable: under a nullable-enabled project this file is nullable-oblivious.
#if NETCOREAPP3_0_OR_GREATER || NETSTANDARD2_1_OR_GREATER
#pragma warning disable 8600, 8601, 8602, 8603, 8604, 8618, 8625
#endif
#if (NETCOREAPP2_1_OR_GREATER || NETSTANDARD2_1_OR_GREATER) && !MOXSM_NO_SPAN
#define MOXSM_SPAN
#endif

using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.InteropServices;

namespace MoxSharedMemory
{
    /// <summary>The memory types; each has one region shared by every process that opens it.</summary>
    public enum MemoryType
    {
        Inspect = 0,
        Review = 1,
        Control = 2,
    }

    /// <summary>Why a call of the library failed: the codes of moxsm_result, by value.</summary>
    public enum MoxResult
    {
        Ok = 0,
        InvalidArgument = 1,
        NotHeld = 2,
        Access = 3,
        NoSpace = 4,
        FileSizeLimit = 5,
        RegionTooSmall = 6,
        BadName = 7,
        NoResources = 8,
        AlreadyWatching = 9,
        InCallback = 10,
        System = 11,
        NoSlots = 12,
        Damaged = 13,
        WrongType = 14,
    }

    /// <summary>A call that the library refused, with its reason. Bad arguments are refused
    /// before the call, as ArgumentException (ArgumentOutOfRangeException, ArgumentNullException);
    /// a disposed region as ObjectDisposedException.</summary>
    public class MoxException : Exception
    {
        public MoxException(MoxResult result, string operation, int systemError)
            : base(Describe(result, operation, systemError))
        {
            Result = result;
            Operation = operation;
            SystemError = systemError;
        }

        /// <summary>The library's result code.</summary>
        public MoxResult Result { get; private set; }

        /// <summary>The C function that failed, such as "moxsm_open".</summary>
        public string Operation { get; private set; }

        /// <summary>The system's own code (errno on Linux, GetLastError() on Windows) when the
        /// reason was the system's, else 0.</summary>
        public int SystemError { get; private set; }

        static string Describe(MoxResult result, string operation, int systemError)
        {
            string text = NativeMethods.ResultText((int)result);
            string message = operation + ": " + text + " (" + result + ")";
            if (systemError != 0) message += ", system error " + systemError;
            return message;
        }
    }

    /// <summary>One change that a watch saw: the signal and its new value.</summary>
    public sealed class SignalChangedEventArgs : EventArgs
    {
        public SignalChangedEventArgs(MemoryType memoryType, int index, int bit, bool on)
        {
            MemoryType = memoryType;
            Index = index;
            Bit = bit;
            On = on;
        }

        public MemoryType MemoryType { get; private set; }
        public int Index { get; private set; }
        public int Bit { get; private set; }
        public bool On { get; private set; }

        public override string ToString()
        {
            return MemoryType + " " + Index + ":" + Bit + (On ? " on" : " off");
        }
    }

    /// <summary>An exception that a SignalChanged handler threw, as MoxRegion.HandlerException
    /// reports it.</summary>
    public sealed class HandlerExceptionEventArgs : EventArgs
    {
        public HandlerExceptionEventArgs(Exception exception, SignalChangedEventArgs change)
        {
            Exception = exception;
            Change = change;
        }

        public Exception Exception { get; private set; }

        /// <summary>The change whose handler threw (null if the exception came before the change
        /// could be read).</summary>
        public SignalChangedEventArgs Change { get; private set; }
    }

    /// <summary>The library's handle of one region. MoxRegion owns one; closing it releases the
    /// region.</summary>
    public sealed class MoxRegionHandle : SafeHandle
    {
        // The region that the running watch reports to, rooted for as long as native code may
        // call back with it; freed once the watch is stopped. Guarded by the region's lock.
        internal GCHandle Watcher;

        public MoxRegionHandle() : base(IntPtr.Zero, true) { }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        protected override bool ReleaseHandle()
        {
            // moxsm_close stops a watch that still runs before it returns.
            if (NativeMethods.moxsm_close(handle) != 0) return false;
            if (Watcher.IsAllocated)
            {
                Watcher.Free();
                Watcher = default(GCHandle);
            }
            return true;
        }
    }

    /// <summary>One process's hold of the region of one memory type: 320 signals (word index 0..4,
    /// bit 0..63) and a data area. Dispose it to release the region; while it watches, the watch
    /// keeps it alive.</summary>
    public sealed class MoxRegion : IDisposable
    {
        public const int Words = 5;
        public const int Bits = 64;
        public const long MaxDataSize = 4294967214L;

        readonly MoxRegionHandle _handle;
        readonly object _sync = new object();  // Watch, StopWatch and Dispose, one at a time
        readonly IntPtr _data;                 // valid until the handle is closed
        readonly long _dataSize;
        readonly IntPtr _signals;
        bool _disposed;                        // guarded by _sync
        volatile bool _watching;               // written under _sync; read by IsWatching without it

        // Native code calls this one delegate for every watch; it lives as long as the program.
        static readonly NativeMethods.ChangeCallback s_onChange = OnNativeChange;

        // The region whose SignalChanged handlers run on this thread, if any.
        [ThreadStatic] static MoxRegion t_inCallback;

        // The regions whose watch runs, stopped when the process exits: Mono waits at exit for a
        // native thread that has called into managed code, and a watch's thread never ends.
        static readonly List<MoxRegion> s_watching = new List<MoxRegion>();  // guarded by itself
        static bool s_exitHooked;                                            // guarded by s_watching

        /// <summary>Creates the region of memoryType with room for dataSize bytes of data, or opens
        /// it if some process holds it already (its signals and data are then as they were
        /// left).</summary>
        public MoxRegion(MemoryType memoryType, long dataSize)
        {
            RequireSupportedProcess(IntPtr.Size);
            if (memoryType < MemoryType.Inspect || memoryType > MemoryType.Control)
                throw new ArgumentOutOfRangeException("memoryType", memoryType, "the memory type is Inspect, Review or Control");
            if (dataSize < 0 || dataSize > MaxDataSize)
                throw new ArgumentOutOfRangeException("dataSize", dataSize, "the data size is 0.." + MaxDataSize + " bytes");
            MoxRegionHandle handle;
            int rc;
            try
            {
                rc = NativeMethods.moxsm_open((int)memoryType, new UIntPtr((ulong)dataSize), out handle);
            }
            catch (DllNotFoundException e)
            {
                throw NativeMethods.NotLoaded(e);
            }
            catch (BadImageFormatException e)
            {
                throw NativeMethods.NotLoaded(e);
            }
            if (rc != 0)
            {
                int systemError = NativeMethods.moxsm_last_system_error();
                handle.Dispose();  // holds nothing: the library gave no handle
                throw new MoxException((MoxResult)rc, "moxsm_open", systemError);
            }
            _handle = handle;
            MemoryType = memoryType;
            UIntPtr size;
            _data = NativeMethods.moxsm_data(_handle, out size);
            _dataSize = (long)size.ToUInt64();
            _signals = NativeMethods.moxsm_signals(_handle);
        }

        public MemoryType MemoryType { get; private set; }

        /// <summary>The library's SafeHandle, for calls of the C interface of one's own.</summary>
        public MoxRegionHandle Handle
        {
            get { return _handle; }
        }

        /// <summary>The size of the data area in bytes: the dataSize it was opened with.</summary>
        public long DataSize
        {
            get { return _dataSize; }
        }

        /// <summary>The address of the data area (IntPtr.Zero for a data area of size 0); valid
        /// until Dispose. Synchronising it between processes is the application's.</summary>
        public IntPtr DataAddress
        {
            get
            {
                ThrowIfDisposed();
                return _data;
            }
        }

        /// <summary>The library's version, "major.minor.patch.tweak".</summary>
        public static string LibraryVersion
        {
            get
            {
                RequireSupportedProcess(IntPtr.Size);
                try
                {
                    return Marshal.PtrToStringAnsi(NativeMethods.moxsm_version());
                }
                catch (DllNotFoundException e)
                {
                    throw NativeMethods.NotLoaded(e);
                }
                catch (BadImageFormatException e)
                {
                    throw NativeMethods.NotLoaded(e);
                }
            }
        }

        /// <summary>Raised on the watch's own thread, one change at a time, word then bit
        /// ascending within a tick, once Watch has started it. A handler that throws does not stop
        /// the watch nor the other handlers: its exception goes to HandlerException.</summary>
        public event EventHandler<SignalChangedEventArgs> SignalChanged;

        /// <summary>Every exception that a SignalChanged handler of any region throws, raised on
        /// the watch's thread right after. With no handler here (or one that throws itself), the
        /// exception is written to standard error and to an attached debugger. The watch goes
        /// on either way.</summary>
        public static event EventHandler<HandlerExceptionEventArgs> HandlerException;

        /// <summary>Turns signal (index, bit) on or off.</summary>
        public void Set(int index, int bit, bool on)
        {
            CheckSignal(index, bit);
            Check(NativeMethods.moxsm_set(_handle, index, bit, on ? 1 : 0), "moxsm_set");
        }

        /// <summary>Reads signal (index, bit).</summary>
        public bool Get(int index, int bit)
        {
            CheckSignal(index, bit);
            int on;
            Check(NativeMethods.moxsm_get(_handle, index, bit, out on), "moxsm_get");
            return on != 0;
        }

        /// <summary>Queues a pulse and returns at once: delayMs after a pool thread takes it the
        /// signal is written with on; holdMs later with the opposite value.</summary>
        public void Pulse(int index, int bit, bool on, int delayMs, int holdMs)
        {
            CheckSignal(index, bit);
            if (delayMs < 0) throw new ArgumentOutOfRangeException("delayMs", delayMs, "a delay is 0 ms or more");
            if (holdMs < 0) throw new ArgumentOutOfRangeException("holdMs", holdMs, "a hold is 0 ms or more");
            Check(NativeMethods.moxsm_pulse(_handle, index, bit, on ? 1 : 0, (uint)delayMs, (uint)holdMs), "moxsm_pulse");
        }

        /// <summary>Turns all 320 signals off; the data area is untouched.</summary>
        public void Clear()
        {
            ThrowIfDisposed();
            Check(NativeMethods.moxsm_clear(_handle), "moxsm_clear");
        }

        /// <summary>The five signal words, bit n of word i being signal (i, n), each word read
        /// whole.</summary>
        public ulong[] ReadSignals()
        {
            ulong[] words = new ulong[Words];
            WithHandle(() =>
            {
                for (int i = 0; i < Words; i++) words[i] = (ulong)Marshal.ReadInt64(_signals, i * 8);
            });
            return words;
        }

        /// <summary>A copy of the whole data area.</summary>
        public byte[] ReadData()
        {
            if (_dataSize > int.MaxValue)
                throw new InvalidOperationException("the data area is larger than one byte[]: read it in parts");
            byte[] data = new byte[_dataSize];
            ReadData(0, data, 0, data.Length);
            return data;
        }

        /// <summary>Copies count bytes of the data area, from offset on, into buffer at index.</summary>
        public void ReadData(long offset, byte[] buffer, int index, int count)
        {
            CheckArea(offset, buffer, index, count);
            WithHandle(() => Marshal.Copy(At(offset), buffer, index, count));
        }

        /// <summary>Copies data into the data area at offset.</summary>
        public void WriteData(long offset, byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            WriteData(offset, data, 0, data.Length);
        }

        /// <summary>Copies count bytes of buffer, from index on, into the data area at offset.</summary>
        public void WriteData(long offset, byte[] buffer, int index, int count)
        {
            CheckArea(offset, buffer, index, count);
            WithHandle(() => Marshal.Copy(buffer, index, At(offset), count));
        }

#if MOXSM_SPAN
        /// <summary>The whole data area in place; valid until Dispose, which it does not hold
        /// off.</summary>
        public Span<byte> GetDataSpan()
        {
            if (_dataSize > int.MaxValue)
                throw new InvalidOperationException("the data area is larger than one Span: take it in parts");
            return GetDataSpan(0, (int)_dataSize);
        }

        /// <summary>length bytes of the data area from offset on, in place; valid until Dispose.</summary>
        public unsafe Span<byte> GetDataSpan(long offset, int length)
        {
            CheckRange(offset, length);
            ThrowIfDisposed();
            if (length == 0) return Span<byte>.Empty;
            return new Span<byte>((void*)At(offset), length);
        }
#endif

        /// <summary>Starts the watch: its first tick comes 1 second later, then one every periodMs
        /// (0: a single tick); each tick raises SignalChanged for every signal that differs from
        /// the previous tick (all off before the first), whichever process changed it.
        /// wakeOnChange also runs a tick as soon as any process changes a signal.</summary>
        public void Watch(int periodMs, bool wakeOnChange = false)
        {
            if (periodMs < 0) throw new ArgumentOutOfRangeException("periodMs", periodMs, "a period is 0 ms or more");
            ThrowIfInOwnCallback("moxsm_watch_ex");  // before the lock, which a stopping watch holds
            lock (_sync)
            {
                ThrowIfDisposed();
                GCHandle self = GCHandle.Alloc(this);
                int rc = NativeMethods.moxsm_watch_ex(_handle, (uint)periodMs, wakeOnChange ? 1u : 0u,
                                                      s_onChange, GCHandle.ToIntPtr(self));
                if (rc != 0)
                {
                    int systemError = NativeMethods.moxsm_last_system_error();
                    self.Free();
                    throw new MoxException((MoxResult)rc, "moxsm_watch_ex", systemError);
                }
                _handle.Watcher = self;
                _watching = true;
                lock (s_watching)
                {
                    s_watching.Add(this);
                    if (!s_exitHooked) AppDomain.CurrentDomain.ProcessExit += StopWatchesAtExit;
                    s_exitHooked = true;
                }
            }
        }

        /// <summary>Stops the watch: waits for a running tick; once it returns no handler is
        /// called again. Does nothing when no watch runs. Not from inside this region's own
        /// SignalChanged handler (MoxResult.InCallback).</summary>
        public void StopWatch()
        {
            ThrowIfInOwnCallback("moxsm_unwatch");
            lock (_sync)
            {
                ThrowIfDisposed();
                Check(NativeMethods.moxsm_unwatch(_handle), "moxsm_unwatch");
                ReleaseWatcher();
            }
        }

        /// <summary>True while a watch started by Watch runs.</summary>
        public bool IsWatching
        {
            // Without the lock: a handler may ask while StopWatch, holding it, waits for that handler.
            get { return _watching; }
        }

        /// <summary>Stops the watch, waits for a running pulse, withdraws pulses not started and
        /// releases the region. Not from inside this region's own SignalChanged handler
        /// (MoxResult.InCallback).</summary>
        public void Dispose()
        {
            ThrowIfInOwnCallback("moxsm_close");
            lock (_sync)
            {
                if (_disposed) return;
                _disposed = true;
                // Stopped here, on this thread: the handle's last release may come later from a
                // thread that is inside a call, which must not be the watch's own thread.
                if (_handle.Watcher.IsAllocated && NativeMethods.moxsm_unwatch(_handle) == 0) ReleaseWatcher();
                _handle.Dispose();
            }
        }

        // For tests and callers of one's own: refuses a process whose pointers are not 64-bit.
        internal static void RequireSupportedProcess(int pointerSize)
        {
            if (pointerSize != 8)
                throw new PlatformNotSupportedException("MoxSharedMemory runs in 64-bit processes only, and this one is " + (pointerSize * 8) + "-bit: build the program for x64 (Platform target x64, not x86 nor Any CPU with Prefer 32-bit)");
        }

        static void OnNativeChange(IntPtr user, int memoryType, int index, int bit, int on)
        {
            // Called by native code: nothing may unwind into it.
            MoxRegion region = null;
            SignalChangedEventArgs change = null;
            try
            {
                region = (MoxRegion)GCHandle.FromIntPtr(user).Target;
                change = new SignalChangedEventArgs((MemoryType)memoryType, index, bit, on != 0);
                region.Raise(change);
            }
            catch (Exception e)
            {
                ReportHandlerException(region, change, e);
            }
        }

        void Raise(SignalChangedEventArgs change)
        {
            EventHandler<SignalChangedEventArgs> handlers = SignalChanged;
            if (handlers == null) return;
            MoxRegion outer = t_inCallback;
            t_inCallback = this;
            try
            {
                // One by one, so that one handler's exception does not keep the change from the others.
                foreach (EventHandler<SignalChangedEventArgs> handler in handlers.GetInvocationList())
                {
                    try
                    {
                        handler(this, change);
                    }
                    catch (Exception e)
                    {
                        ReportHandlerException(this, change, e);
                    }
                }
            }
            finally
            {
                t_inCallback = outer;
            }
        }

        static void ReportHandlerException(MoxRegion region, SignalChangedEventArgs change, Exception e)
        {
            string failure = "";
            try
            {
                EventHandler<HandlerExceptionEventArgs> report = HandlerException;
                if (report != null)
                {
                    report(region, new HandlerExceptionEventArgs(e, change));
                    return;
                }
            }
            catch (Exception inner)
            {
                failure = Environment.NewLine + "and the HandlerException handler threw: " + inner;
            }
            try
            {
                string text = "MoxSharedMemory: a SignalChanged handler threw" +
                              (change != null ? " on " + change : "") + "; the watch goes on: " + e + failure;
                Console.Error.WriteLine(text);
                if (Debugger.IsLogging()) Debugger.Log(0, "MoxSharedMemory", text + Environment.NewLine);
            }
            catch (Exception)
            {
                // Nowhere left to report to; the native caller must not see it.
            }
        }

        static void StopWatchesAtExit(object sender, EventArgs e)
        {
            MoxRegion[] regions;
            lock (s_watching)
            {
                regions = s_watching.ToArray();
            }
            foreach (MoxRegion region in regions)
            {
                try
                {
                    // Not the watch whose handler ends the process: it would wait for itself.
                    if (region != t_inCallback) region.StopWatch();
                }
                catch (Exception)
                {
                    // The process ends anyway.
                }
            }
        }

        void ReleaseWatcher()
        {
            _watching = false;
            lock (s_watching) s_watching.Remove(this);
            if (!_handle.Watcher.IsAllocated) return;
            _handle.Watcher.Free();
            _handle.Watcher = default(GCHandle);
        }

        void Check(int rc, string operation)
        {
            if (rc == 0) return;
            // The system's code is the calling thread's, of its latest failing call: read at once.
            int systemError = NativeMethods.moxsm_last_system_error();
            throw new MoxException((MoxResult)rc, operation, systemError);
        }

        void ThrowIfInOwnCallback(string operation)
        {
            if (t_inCallback == this) throw new MoxException(MoxResult.InCallback, operation, 0);
        }

        void ThrowIfDisposed()
        {
            if (_handle.IsClosed) throw new ObjectDisposedException(GetType().Name);
        }

        void CheckSignal(int index, int bit)
        {
            if (index < 0 || index >= Words)
                throw new ArgumentOutOfRangeException("index", index, "a word index is 0.." + (Words - 1));
            if (bit < 0 || bit >= Bits)
                throw new ArgumentOutOfRangeException("bit", bit, "a bit number is 0.." + (Bits - 1));
            ThrowIfDisposed();
        }

        void CheckRange(long offset, int count)
        {
            if (offset < 0 || offset > _dataSize)
                throw new ArgumentOutOfRangeException("offset", offset, "an offset is 0.." + _dataSize + " in a data area of " + _dataSize + " bytes");
            if (count < 0 || count > _dataSize - offset)
                throw new ArgumentOutOfRangeException("count", count, "at most " + (_dataSize - offset) + " bytes from offset " + offset + " in a data area of " + _dataSize + " bytes");
        }

        void CheckArea(long offset, byte[] buffer, int index, int count)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            if (index < 0 || index > buffer.Length)
                throw new ArgumentOutOfRangeException("index", index, "an index is 0.." + buffer.Length + " in a buffer of " + buffer.Length + " bytes");
            if (count < 0 || count > buffer.Length - index)
                throw new ArgumentOutOfRangeException("count", count, "at most " + (buffer.Length - index) + " bytes from index " + index + " of the buffer");
            CheckRange(offset, count);
        }

        IntPtr At(long offset)
        {
            return new IntPtr(_data.ToInt64() + offset);
        }

        // Holds the handle open while action touches the mapping, so that a Dispose on another
        // thread cannot unmap it underneath.
        void WithHandle(Action action)
        {
            bool added = false;
            try
            {
                _handle.DangerousAddRef(ref added);
                action();
            }
            finally
            {
                if (added) _handle.DangerousRelease();
            }
        }
    }

    // The C interface. size_t is UIntPtr, const char* an IntPtr read by hand (the library owns the
    // text), and the handle the SafeHandle, which the marshaller holds open for each call.
    static class NativeMethods
    {
        // Resolved as MoxSharedMemory.dll on Windows and libMoxSharedMemory.so on Linux.
        internal const string Library = "MoxSharedMemory";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ChangeCallback(IntPtr user, int memoryType, int index, int bit, int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int moxsm_open(int memoryType, UIntPtr dataSize, out MoxRegionHandle region);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int moxsm_close(IntPtr region);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int moxsm_set(MoxRegionHandle region, int index, int bit, int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int moxsm_get(MoxRegionHandle region, int index, int bit, out int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int moxsm_pulse(MoxRegionHandle region, int index, int bit, int on, uint delayMs, uint holdMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int moxsm_clear(MoxRegionHandle region);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr moxsm_data(MoxRegionHandle region, out UIntPtr size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr moxsm_signals(MoxRegionHandle region);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int moxsm_watch_ex(MoxRegionHandle region, uint periodMs, uint flags, ChangeCallback callback, IntPtr user);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int moxsm_unwatch(MoxRegionHandle region);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr moxsm_strerror(int code);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int moxsm_last_system_error();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr moxsm_version();

        internal static string ResultText(int code)
        {
            try
            {
                return Marshal.PtrToStringAnsi(moxsm_strerror(code));
            }
            catch (DllNotFoundException)
            {
                return "result " + code;
            }
        }

        // For the first calls of a program: a library that cannot be loaded says where it is looked for.
        internal static Exception NotLoaded(DllNotFoundException e)
        {
            return new DllNotFoundException("the MoxSharedMemory library was not found: MoxSharedMemory.dll beside the program on Windows, libMoxSharedMemory.so in the loader's path on Linux (see docs/dotnet.md)", e);
        }

        internal static Exception NotLoaded(BadImageFormatException e)
        {
            return new BadImageFormatException("the MoxSharedMemory library cannot be loaded into this process: it is built for 64-bit processes (x64 on Windows)", e);
        }
    }
}
