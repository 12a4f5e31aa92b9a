// A console client of the C# binding: it holds the Control region, prints every change that any
// process makes, turns a signal on, pulses another, writes a text into the data area, and ends
// when Enter is pressed (or standard input closes).
//   Linux:   mcs Sample.cs MoxSharedMemory.cs && LD_LIBRARY_PATH=<prefix>/lib mono Sample.exe
//   Windows: a console project with both files, x64, MoxSharedMemory.dll beside the program
using System;
using System.Text;
using MoxSharedMemory;

static class Sample
{
    static int Main()
    {
        // Handlers run on the library's watch thread: report their failures rather than lose them.
        MoxRegion.HandlerException += (sender, e) =>
            Console.Error.WriteLine("a change handler failed on " + e.Change + ": " + e.Exception.Message);
        try
        {
            using (var region = new MoxRegion(MemoryType.Control, 64))
            {
                region.SignalChanged += (sender, e) => Console.WriteLine("changed: " + e);
                region.Watch(100, wakeOnChange: true);  // first tick in 1 s, then every 100 ms

                region.Set(0, 3, true);
                region.Pulse(1, 0, true, 500, 1000);  // on in 0.5 s, off 1 s later
                byte[] text = Encoding.ASCII.GetBytes("hello from C#");
                region.WriteData(0, text);

                Console.WriteLine("library " + MoxRegion.LibraryVersion + ", signal 0:3 reads " +
                                  (region.Get(0, 3) ? "on" : "off") + ", data area " + region.DataSize + " bytes");
                Console.WriteLine("ready: press Enter to end");
                Console.ReadLine();
            }
            return 0;
        }
        catch (MoxException e)
        {
            Console.Error.WriteLine("MoxSharedMemory refused: " + e.Message);
            return 1;
        }
    }
}
