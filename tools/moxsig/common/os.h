// What differs between Linux and Windows for moxsig (os_posix.cpp, os_win.cpp), and nothing else.
#ifndef MOXSIG_COMMON_OS_H
#define MOXSIG_COMMON_OS_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

#include <string>

namespace moxsig {
namespace os {
// From this call on, Ctrl-C (and SIGTERM, SIGHUP; on Windows Ctrl-Break and closing the console)
// only records a stop request, which WaitForStop reports. Called before any thread starts.
void CatchStops();
// True when a stop was requested (now or earlier); otherwise waits up to ms for one.
bool WaitForStop(unsigned ms);
// After CatchStops: a descriptor (a socket on Windows) that Poll (net.h) sees readable once a
// stop is requested, kept until the process ends; -1 when it cannot be made. TakeStop reads it
// and says whether a stop was requested.
int StopDescriptor();
bool TakeStop(int fd);
// Timers of this thread and of the threads it starts wake as close to their time as the system
// allows (Linux's default slack of 50 us sits on every change's road).
void FineTimers();
// Fills data with random bytes from the system's source; false when it has none.
bool RandomBytes(void* data, size_t size);
// This computer's name ("host" when the system will not say).
std::string HostName();
// Overwrites a secret in a way the compiler cannot leave out.
void Wipe(void* data, size_t size);
// Opens a file for reading (Linux: not inherited by programs started later); null with errno.
FILE* OpenForReading(const std::string& path);
// A write to a reader that went away fails instead of ending the process (Linux's SIGPIPE).
void SurviveLostReader();
// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no descriptor opened
// later (the library's timers) takes its place and receives what is meant for stdout.
void OpenStandardDescriptors();
// Writes all of data to stdout past the C library's buffer; false when the output refuses it.
bool WriteStdout(const char* data, size_t size);
// True when stdout's reader has gone away (a closed pipe, a hung-up terminal).
bool OutputGone();
// One line at a time on stdout, also into a pipe.
void LineBufferedOutput();
// moxsig's last step before it returns its exit status: under Wine, lets the threads of the
// library's just-closed thread pools end first, so that the status is not lost to a fault of
// Wine's (platform/inspect.h). Nothing elsewhere.
void BeforeExit();
// The local time of t and its offset from UTC in minutes.
void LocalTime(time_t t, struct tm* local, int* offsetMinutes);
int ProcessId();
// The path of this program; empty when the system will not say.
std::string SelfPath();
// Gives this process, and the processes it starts, names of their own (MOXSM_NAME_PREFIX);
// false when the environment cannot be set.
bool UsePrivateNames(const std::string& prefix);
// Starts `self demo --peer`; a handle, or -1.
long long StartPeer(const std::string& self);
bool PeerRunning(long long peer);
// Waits up to ms for the peer to end, kills it after that; its exit status, or -1.
int ReapPeer(long long peer, unsigned ms);
// In the peer: whether the process that started it still runs.
bool StarterAlive();
// The folder for what a service keeps across its runs: $STATE_DIRECTORY (set by systemd),
// else $XDG_STATE_HOME/moxsig, else ~/.local/state/moxsig; on Windows %LOCALAPPDATA%\moxsig.
// "" when none can be named.
std::string DefaultStateDir();
// Creates the folder and its parents (readable by the user alone where modes exist).
bool MakeFolder(const std::string& path, std::string& why);
// Replaces the file's content whole or not at all, also across a power cut: written to a
// temporary file beside it, flushed to the disk, renamed over it.
bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& why);
// Tells the service manager a state ("READY=1", "STOPPING=1") when it asked for that
// ($NOTIFY_SOCKET); nothing otherwise.
void NotifyServiceManager(const char* state);
}  // namespace os

}  // namespace moxsig

#endif
