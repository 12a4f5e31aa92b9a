// Tests of the C# binding under Mono, against the library of the build: with a C++ holder
// (memory_child) as the other process, and with this program itself as a child where a case needs
// a process of its own. Run with MOXSM_NAME_PREFIX set to the suite's "moxsmtest<pid>_" and
// MOXSM_MEMORY_CHILD naming the holder; an argument runs only the cases whose names contain it.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.CompilerServices;
using System.Threading;
using System.Threading.Tasks;
using MoxSharedMemory;

static class BindingTests
{
    static readonly TimeSpan Patience = TimeSpan.FromSeconds(15);  // generous: shared machines

    static int Main(string[] args)
    {
        if (args.Length > 0 && args[0] == "--child") return Child(args);
        string prefix = Environment.GetEnvironmentVariable("MOXSM_NAME_PREFIX");
        if (string.IsNullOrEmpty(prefix) || !prefix.StartsWith("moxsmtest"))
        {
            Console.Error.WriteLine("MOXSM_NAME_PREFIX must be the suite's moxsmtest<pid>_ prefix: these tests never touch a live system's regions");
            return 2;
        }
        var cases = new List<KeyValuePair<string, Action>>
        {
            Case("signals_and_data_cross_processes", SignalsAndDataCrossProcesses),
            Case("watch_reports_other_process_in_order_and_stops", WatchReportsAndStops),
            Case("handler_exception_goes_to_HandlerException", HandlerExceptionIsReported),
            Case("handler_exception_without_subscriber_goes_to_stderr", HandlerExceptionToStandardError),
            Case("calls_from_own_handler", CallsFromOwnHandler),
            Case("bad_arguments_name_the_argument", BadArgumentsNameTheArgument),
            Case("library_refusals_carry_the_reason", LibraryRefusalsCarryTheReason),
            Case("system_error_is_carried", SystemErrorIsCarried),
            Case("disposed_region_refuses", DisposedRegionRefuses),
            Case("unreferenced_watching_region_lives_on", UnreferencedWatchingRegionLivesOn),
            Case("process_ends_with_a_watch_running", ProcessEndsWithAWatchRunning),
            Case("only_64_bit_processes", Only64BitProcesses),
            Case("library_version_is_the_builds", LibraryVersionIsTheBuilds),
        };
        int passed = 0, failed = 0;
        foreach (var c in cases)
        {
            if (args.Length > 0 && !c.Key.Contains(args[0])) continue;
            string failure = RunWithTimeout(c.Value, TimeSpan.FromSeconds(90));
            if (failure == null)
            {
                passed++;
                Console.WriteLine("[ ok   ] " + c.Key);
            }
            else
            {
                failed++;
                Console.WriteLine("[ FAIL ] " + c.Key + ": " + failure);
            }
        }
        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 && passed > 0 ? 0 : 1;
    }

    static KeyValuePair<string, Action> Case(string name, Action body)
    {
        return new KeyValuePair<string, Action>(name, body);
    }

    // A hung case fails instead of stalling the suite.
    static string RunWithTimeout(Action body, TimeSpan limit)
    {
        string failure = null;
        var thread = new Thread(() =>
        {
            try
            {
                body();
            }
            catch (Exception e)
            {
                failure = e.ToString();
            }
        });
        thread.IsBackground = true;
        thread.Start();
        if (!thread.Join(limit)) return "timed out after " + limit.TotalSeconds + " s";
        return failure;
    }

    // ---- the cases ----

    static void SignalsAndDataCrossProcesses()
    {
        using (var region = new MoxRegion(MemoryType.Control, 64))
        using (var holder = Holder.Start(MemoryType.Control, 64))
        {
            Expect(region.DataSize == 64 && region.DataAddress != IntPtr.Zero, "a data area of 64 bytes");
            ExpectEqual("ok", holder.Ask("set 1 5 1"), "holder set");
            Expect(region.Get(1, 5), "C# reads the holder's signal 1:5");
            Expect((region.ReadSignals()[1] & (1UL << 5)) != 0, "word 1 has bit 5");
            region.Set(3, 12, true);
            ExpectEqual("1", holder.Ask("get 3 12"), "holder reads C#'s signal 3:12 on");
            region.Set(3, 12, false);
            ExpectEqual("0", holder.Ask("get 3 12"), "holder reads C#'s signal 3:12 off");

            region.WriteData(10, new byte[] { 42, 43 });
            ExpectEqual("42", holder.Ask("rdata 10"), "holder reads C#'s data byte 10");
            ExpectEqual("43", holder.Ask("rdata 11"), "holder reads C#'s data byte 11");
            ExpectEqual("ok", holder.Ask("wdata 63 7"), "holder writes data byte 63");
            byte[] copy = region.ReadData();
            Expect(copy.Length == 64 && copy[63] == 7 && copy[10] == 42, "the copy holds both processes' bytes");
            var part = new byte[4];
            region.ReadData(60, part, 0, 4);
            Expect(part[3] == 7, "a part of the data area read at an offset");
#if MOXSM_SPAN
            Span<byte> span = region.GetDataSpan();
            Expect(span.Length == 64 && span[63] == 7, "the span sees the holder's byte");
            span[0] = 9;
            ExpectEqual("9", holder.Ask("rdata 0"), "holder reads a byte written through the span");
            Expect(region.GetDataSpan(60, 4)[3] == 7 && region.GetDataSpan(64, 0).Length == 0, "spans at an offset");
#endif
            region.Clear();
            ExpectEqual("0", holder.Ask("get 1 5"), "Clear turned the holder's signal off");
            ExpectEqual("42", holder.Ask("rdata 10"), "Clear left the data alone");
        }
    }

    static void WatchReportsAndStops()
    {
        var changes = new Changes();
        using (var region = new MoxRegion(MemoryType.Control, 16))
        using (var holder = Holder.Start(MemoryType.Control, 16))
        {
            region.SignalChanged += changes.Record;
            region.Watch(50, wakeOnChange: true);
            Expect(region.IsWatching, "IsWatching after Watch");
            holder.Ask("set 0 3 1");
            changes.WaitFor(MemoryType.Control, 0, 3, true);
            holder.Ask("set 4 63 1");
            changes.WaitFor(MemoryType.Control, 4, 63, true);
            holder.Ask("set 0 3 0");
            changes.WaitFor(MemoryType.Control, 0, 3, false);
            ExpectEqual("Control 0:3 on|Control 4:63 on|Control 0:3 off", changes.Text(), "the changes in order");
            Expect(changes.AllFrom(region), "sender is the region");

            // A pulse of this process, held long enough for the watch to see both writes.
            region.Pulse(2, 7, true, 0, 1500);
            changes.WaitFor(MemoryType.Control, 2, 7, true);
            changes.WaitFor(MemoryType.Control, 2, 7, false);

            region.StopWatch();
            Expect(!region.IsWatching, "IsWatching after StopWatch");
            int seen = changes.Count;
            holder.Ask("set 1 1 1");
            Thread.Sleep(700);
            Expect(changes.Count == seen, "no change reported after StopWatch");

            // A new watch starts from all off: it reports what is on.
            region.Watch(50, wakeOnChange: true);
            changes.WaitFor(MemoryType.Control, 1, 1, true);
            region.Dispose();
            seen = changes.Count;
            holder.Ask("set 1 2 1");
            Thread.Sleep(700);
            Expect(changes.Count == seen, "no change reported after Dispose");
        }
    }

    static void HandlerExceptionIsReported()
    {
        var changes = new Changes();
        var reports = new List<HandlerExceptionEventArgs>();
        object reportSender = null;
        EventHandler<HandlerExceptionEventArgs> onFailure = (sender, e) =>
        {
            lock (reports)
            {
                reportSender = sender;
                reports.Add(e);
                Monitor.PulseAll(reports);
            }
        };
        MoxRegion.HandlerException += onFailure;
        try
        {
            using (var region = new MoxRegion(MemoryType.Review, 8))
            {
                region.SignalChanged += (sender, e) =>
                {
                    if (e.Index == 0 && e.Bit == 1) throw new InvalidOperationException("handler failure at 0:1");
                };
                region.SignalChanged += changes.Record;
                region.Watch(50, wakeOnChange: true);
                region.Set(0, 1, true);
                lock (reports)
                {
                    DateTime end = DateTime.UtcNow + Patience;
                    while (reports.Count == 0 && DateTime.UtcNow < end) Monitor.Wait(reports, 100);
                    Expect(reports.Count == 1, "one report of the handler's exception");
                    Expect(reports[0].Exception is InvalidOperationException && reports[0].Exception.Message == "handler failure at 0:1", "the handler's own exception");
                    ExpectEqual("Review 0:1 on", reports[0].Change.ToString(), "the change whose handler threw");
                    Expect(reportSender == region, "sender is the region");
                }
                // The other handler got the same change, and the watch goes on.
                changes.WaitFor(MemoryType.Review, 0, 1, true);
                region.Set(0, 2, true);
                changes.WaitFor(MemoryType.Review, 0, 2, true);
            }
        }
        finally
        {
            MoxRegion.HandlerException -= onFailure;
        }
    }

    static void HandlerExceptionToStandardError()
    {
        ChildResult child = RunChild(null, "throwing-handler");
        ExpectEqual(0, child.ExitCode, "the child's exit status (stderr: " + child.Error + ")");
        Expect(child.Output.Contains("alive after 0:2"), "the child's watch went on: " + child.Output);
        Expect(child.Error.Contains("MoxSharedMemory: a SignalChanged handler threw on Inspect 0:1 on; the watch goes on"), "the report names the change: " + child.Error);
        Expect(child.Error.Contains("System.ApplicationException: handler failure at 0:1"), "the report holds the exception: " + child.Error);
        Expect(child.Error.Contains("and the HandlerException handler threw: System.FormatException: reporter failure"), "a failing reporter is reported too: " + child.Error);
    }

    static void CallsFromOwnHandler()
    {
        var results = new List<string>();
        var done = new ManualResetEvent(false);
        using (var region = new MoxRegion(MemoryType.Inspect, 0))
        {
            region.SignalChanged += (sender, e) =>
            {
                if (e.Index != 2 || e.Bit != 9) return;
                results.Add("get " + region.Get(2, 9));
                region.Set(2, 10, true);  // allowed: it does not wait for the watch
                results.Add("watching " + region.IsWatching);
                foreach (var call in new KeyValuePair<string, Action>[] {
                    Case("StopWatch", region.StopWatch), Case("Dispose", region.Dispose),
                    Case("Watch", () => region.Watch(10)) })
                {
                    try
                    {
                        call.Value();
                        results.Add(call.Key + " passed");
                    }
                    catch (MoxException x)
                    {
                        results.Add(call.Key + " " + x.Result + " " + x.Operation);
                    }
                }
                done.Set();
            };
            region.Watch(50, wakeOnChange: true);
            region.Set(2, 9, true);
            Expect(done.WaitOne(Patience), "the handler ran");
            ExpectEqual("get True|watching True|StopWatch InCallback moxsm_unwatch|Dispose InCallback moxsm_close|Watch InCallback moxsm_watch_ex",
                        string.Join("|", results), "what the calls from the handler did");
            Expect(region.Get(2, 10) && region.IsWatching, "the region and its watch live on");
        }
    }

    static void BadArgumentsNameTheArgument()
    {
        using (var region = new MoxRegion(MemoryType.Control, 16))
        {
            var buffer = new byte[4];
            var table = new[]
            {
                Bad("memoryType", "Inspect, Review or Control", () => new MoxRegion((MemoryType)3, 0)),
                Bad("dataSize", "0..4294967214", () => new MoxRegion(MemoryType.Control, -1)),
                Bad("dataSize", "0..4294967214", () => new MoxRegion(MemoryType.Control, MoxRegion.MaxDataSize + 1)),
                Bad("index", "0..4", () => region.Set(5, 0, true)),
                Bad("index", "0..4", () => region.Get(-1, 0)),
                Bad("bit", "0..63", () => region.Set(0, 64, true)),
                Bad("bit", "0..63", () => region.Pulse(0, -1, true, 0, 0)),
                Bad("delayMs", "0 ms or more", () => region.Pulse(0, 0, true, -1, 0)),
                Bad("holdMs", "0 ms or more", () => region.Pulse(0, 0, true, 0, -1)),
                Bad("periodMs", "0 ms or more", () => region.Watch(-1)),
                Bad("offset", "0..16", () => region.ReadData(17, buffer, 0, 0)),
                Bad("offset", "0..16", () => region.WriteData(-1, buffer)),
                Bad("count", "at most 0 bytes from offset 16", () => region.ReadData(16, buffer, 0, 1)),
                Bad("count", "at most 1 bytes from index 3", () => region.WriteData(0, buffer, 3, 2)),
                Bad("index", "0..4 in a buffer of 4", () => region.ReadData(0, buffer, 5, 0)),
                Bad("count", "at most 16 bytes from offset 0", () => region.WriteData(0, new byte[17])),
#if MOXSM_SPAN
                Bad("count", "at most 6 bytes from offset 10", () => region.GetDataSpan(10, 7)),
#endif
            };
            foreach (var row in table)
            {
                var e = Throws<ArgumentOutOfRangeException>(row.Value, row.Key[0]);
                ExpectEqual(row.Key[0], e.ParamName, "the argument named");
                Expect(e.Message.Contains(row.Key[1]), "the range in the message: " + e.Message);
            }
            ExpectEqual("buffer", Throws<ArgumentNullException>(() => region.ReadData(0, null, 0, 0), "null buffer").ParamName, "null buffer");
            ExpectEqual("data", Throws<ArgumentNullException>(() => region.WriteData(0, null), "null data").ParamName, "null data");
            // Nothing was written by the refused calls.
            Expect(Array.TrueForAll(region.ReadSignals(), w => w == 0), "no signal set");
        }
    }

    static void LibraryRefusalsCarryTheReason()
    {
        using (var region = new MoxRegion(MemoryType.Control, 16))
        {
            var tooSmall = Throws<MoxException>(() => new MoxRegion(MemoryType.Control, 17), "open larger than held");
            ExpectEqual(MoxResult.RegionTooSmall, tooSmall.Result, "the reason");
            ExpectEqual("moxsm_open", tooSmall.Operation, "the operation");
            ExpectEqual(0, tooSmall.SystemError, "no system error");
            ExpectEqual("moxsm_open: the existing region is smaller than asked (RegionTooSmall)", tooSmall.Message, "the message");

            region.Watch(1000);
            var twice = Throws<MoxException>(() => region.Watch(1000), "a second watch");
            ExpectEqual(MoxResult.AlreadyWatching, twice.Result, "the reason");
            ExpectEqual("moxsm_watch_ex: a watch runs already (AlreadyWatching)", twice.Message, "the message");
            Expect(region.IsWatching, "the first watch runs on");
            region.StopWatch();
            region.Watch(1000);  // the refused watch left nothing behind
            // A region that fits opens beside it.
            using (var second = new MoxRegion(MemoryType.Control, 8))
            {
                second.Set(0, 0, true);
                Expect(region.Get(0, 0), "the same region through a second handle");
            }
        }
    }

    static void SystemErrorIsCarried()
    {
        // A name too long for the system: its own code comes with the library's reason.
        ChildResult child = RunChild(new string('n', 300), "open");
        ExpectEqual(0, child.ExitCode, "the child's exit status (stderr: " + child.Error + ")");
        ExpectEqual("BadName 36 moxsm_open: the system refused the region's name (BadName), system error 36", child.Output.Trim(), "result, errno ENAMETOOLONG and message");
    }

    static void DisposedRegionRefuses()
    {
        var region = new MoxRegion(MemoryType.Control, 8);
        region.Watch(1000);
        region.Dispose();
        region.Dispose();  // a second Dispose does nothing
        Expect(region.Handle.IsClosed && !region.IsWatching, "closed and not watching");
        var calls = new KeyValuePair<string, Action>[]
        {
            Case("Set", () => region.Set(0, 0, true)), Case("Get", () => region.Get(0, 0)),
            Case("Pulse", () => region.Pulse(0, 0, true, 0, 0)), Case("Clear", region.Clear),
            Case("ReadData", () => region.ReadData()), Case("WriteData", () => region.WriteData(0, new byte[1])),
            Case("ReadSignals", () => region.ReadSignals()), Case("Watch", () => region.Watch(10)),
            Case("StopWatch", region.StopWatch), Case("DataAddress", () => { var a = region.DataAddress; }),
        };
        foreach (var call in calls) Throws<ObjectDisposedException>(call.Value, call.Key);
        // Released: a larger region of the type can be created now.
        using (var larger = new MoxRegion(MemoryType.Control, 64)) Expect(larger.DataSize == 64, "a new region");
    }

    static void UnreferencedWatchingRegionLivesOn()
    {
        var changes = new Changes();
        using (var holder = Holder.Start(MemoryType.Inspect, 8))
        {
            StartUnreferencedWatch(changes);
            for (int i = 0; i < 3; i++)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            holder.Ask("set 3 3 1");
            SignalChangedEventArgs change = changes.WaitFor(MemoryType.Inspect, 3, 3, true);
            MoxRegion region = changes.SenderOf(change);
            Expect(!region.Handle.IsClosed && region.IsWatching, "the region lived on and watches");
            region.Dispose();
        }
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static void StartUnreferencedWatch(Changes changes)
    {
        var region = new MoxRegion(MemoryType.Inspect, 8);
        region.SignalChanged += changes.Record;
        region.Watch(50, wakeOnChange: true);
    }

    static void ProcessEndsWithAWatchRunning()
    {
        ChildResult child = RunChild(null, "exit-while-watching");
        ExpectEqual(0, child.ExitCode, "the child's exit status (stderr: " + child.Error + ")");
        ExpectEqual("Review 1:1 on", child.Output.Trim(), "the child's watch ran");
    }

    static void Only64BitProcesses()
    {
        var e = Throws<PlatformNotSupportedException>(() => MoxRegion.RequireSupportedProcess(4), "a 32-bit process");
        Expect(e.Message.Contains("64-bit processes only") && e.Message.Contains("32-bit") && e.Message.Contains("x64"), "the message says what to do: " + e.Message);
        MoxRegion.RequireSupportedProcess(8);
    }

    static void LibraryVersionIsTheBuilds()
    {
        ExpectEqual(Environment.GetEnvironmentVariable("MOXSM_EXPECTED_VERSION"), MoxRegion.LibraryVersion, "the library's version");
    }

    // ---- this program as a child process ----

    static int Child(string[] args)
    {
        switch (args[1])
        {
            case "open":
                try
                {
                    new MoxRegion(MemoryType.Control, 8).Dispose();
                    Console.WriteLine("opened");
                }
                catch (MoxException e)
                {
                    Console.WriteLine(e.Result + " " + e.SystemError + " " + e.Message);
                }
                return 0;
            case "exit-while-watching":
            {
                // Main returns with the watch running and the region not disposed.
                var seen = new ManualResetEvent(false);
                var region = new MoxRegion(MemoryType.Review, 0);
                region.SignalChanged += (sender, e) =>
                {
                    Console.WriteLine(e);
                    seen.Set();
                };
                region.Watch(20, wakeOnChange: true);
                region.Set(1, 1, true);
                return seen.WaitOne(Patience) ? 0 : 3;
            }
            case "throwing-handler":
                // No HandlerException handler at first: the report goes to standard error.
                var later = new ManualResetEvent(false);
                var reported = new ManualResetEvent(false);
                using (var region = new MoxRegion(MemoryType.Inspect, 0))
                {
                    region.SignalChanged += (sender, e) =>
                    {
                        if (e.Bit == 1) throw new ApplicationException("handler failure at 0:1");
                        if (e.Bit == 2) later.Set();
                        if (e.Bit == 3) throw new ApplicationException("second failure at 0:3");
                    };
                    region.Watch(50, wakeOnChange: true);
                    region.Set(0, 1, true);
                    region.Set(0, 2, true);
                    if (!later.WaitOne(Patience)) return 3;
                    Console.WriteLine("alive after 0:2");
                    // A reporter that throws: both exceptions go to standard error.
                    MoxRegion.HandlerException += (sender, e) =>
                    {
                        reported.Set();
                        throw new FormatException("reporter failure");
                    };
                    region.Set(0, 3, true);
                    if (!reported.WaitOne(Patience)) return 4;
                }
                return 0;
        }
        return 2;
    }

    struct ChildResult
    {
        public int ExitCode;
        public string Output;
        public string Error;
    }

    static ChildResult RunChild(string prefix, string mode)
    {
        var info = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
                                        "\"" + typeof(BindingTests).Assembly.Location + "\" --child " + mode);
        info.UseShellExecute = false;
        info.RedirectStandardOutput = true;
        info.RedirectStandardError = true;
        if (prefix != null) info.EnvironmentVariables["MOXSM_NAME_PREFIX"] = prefix;
        using (Process p = Process.Start(info))
        {
            Task<string> output = p.StandardOutput.ReadToEndAsync();
            Task<string> error = p.StandardError.ReadToEndAsync();
            if (!p.WaitForExit((int)(2 * Patience.TotalMilliseconds)))
            {
                p.Kill();
                throw new Exception("the child did not end");
            }
            return new ChildResult { ExitCode = p.ExitCode, Output = output.Result, Error = error.Result };
        }
    }

    // ---- helpers ----

    // The C++ holder of a memory type, driven line by line (tests/signalmemory/memory_child.cpp).
    sealed class Holder : IDisposable
    {
        readonly Process _process;

        Holder(Process process)
        {
            _process = process;
        }

        public static Holder Start(MemoryType type, int dataSize)
        {
            string program = Environment.GetEnvironmentVariable("MOXSM_MEMORY_CHILD");
            if (string.IsNullOrEmpty(program)) throw new Exception("MOXSM_MEMORY_CHILD is not set");
            var info = new ProcessStartInfo(program, "hold " + (int)type + " " + dataSize);
            info.UseShellExecute = false;
            info.RedirectStandardInput = true;
            info.RedirectStandardOutput = true;
            var holder = new Holder(Process.Start(info));
            ExpectEqual("ready", holder.ReadLine(), "the holder's first line");
            return holder;
        }

        public string Ask(string command)
        {
            _process.StandardInput.WriteLine(command);
            _process.StandardInput.Flush();
            return ReadLine();
        }

        string ReadLine()
        {
            Task<string> line = _process.StandardOutput.ReadLineAsync();
            if (!line.Wait(Patience)) throw new Exception("the holder did not answer");
            return line.Result;
        }

        public void Dispose()
        {
            try
            {
                _process.StandardInput.WriteLine("quit");
                _process.StandardInput.Close();
            }
            catch (Exception)
            {
                // ended already
            }
            if (!_process.WaitForExit((int)Patience.TotalMilliseconds)) _process.Kill();
            _process.Dispose();
        }
    }

    // The changes a watch reported, in order, with their senders.
    sealed class Changes
    {
        readonly List<SignalChangedEventArgs> _list = new List<SignalChangedEventArgs>();
        readonly List<object> _senders = new List<object>();

        public void Record(object sender, SignalChangedEventArgs e)
        {
            lock (_list)
            {
                _list.Add(e);
                _senders.Add(sender);
                Monitor.PulseAll(_list);
            }
        }

        public int Count
        {
            get { lock (_list) return _list.Count; }
        }

        public string Text()
        {
            lock (_list) return string.Join("|", _list.ConvertAll(e => e.ToString()));
        }

        public bool AllFrom(object sender)
        {
            lock (_list) return _senders.TrueForAll(s => s == sender);
        }

        public MoxRegion SenderOf(SignalChangedEventArgs change)
        {
            lock (_list) return (MoxRegion)_senders[_list.IndexOf(change)];
        }

        public SignalChangedEventArgs WaitFor(MemoryType type, int index, int bit, bool on)
        {
            DateTime end = DateTime.UtcNow + Patience;
            lock (_list)
            {
                while (true)
                {
                    SignalChangedEventArgs found = _list.Find(e => e.MemoryType == type && e.Index == index && e.Bit == bit && e.On == on);
                    if (found != null) return found;
                    if (DateTime.UtcNow >= end) throw new Exception("no change " + type + " " + index + ":" + bit + " " + on + " in " + Patience.TotalSeconds + " s; seen: " + Text());
                    Monitor.Wait(_list, 100);
                }
            }
        }
    }

    static KeyValuePair<string[], Action> Bad(string parameter, string range, Action call)
    {
        return new KeyValuePair<string[], Action>(new[] { parameter, range }, call);
    }

    static T Throws<T>(Action call, string what) where T : Exception
    {
        try
        {
            call();
        }
        catch (Exception e)
        {
            if (e.GetType() == typeof(T)) return (T)e;
            throw new Exception(what + ": expected " + typeof(T).Name + ", got " + e.GetType().Name + ": " + e.Message);
        }
        throw new Exception(what + ": expected " + typeof(T).Name + ", nothing was thrown");
    }

    static void Expect(bool condition, string what)
    {
        if (!condition) throw new Exception("expected: " + what);
    }

    static void ExpectEqual<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(what + ": expected '" + expected + "', got '" + actual + "'");
    }
}
