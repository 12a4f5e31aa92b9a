// Runs the built moxsig as a child process: each command against a region that a helper
// process holds, the JSON lines parsed, every kind of bad input, the open-only default, a clean
// end of watch on SIGINT, SIGTERM or a reader that went away, wait, and the demo finishing in
// bounded time with nothing left.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "MoxSharedMemory.h"
#include "gtest/gtest.h"
#include "platform/inspect.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The named objects under this test process's prefix now, without the prefix.
std::vector<std::string> ShmEntries() {
    // The prefix keeps these tests apart from other users of shared memory on the machine. Once it
    // is cut off, an entry can be compared with a plain region name such as MemoryType_Review.
    const std::string& prefix = moxsm_test::NamePrefix();
    std::vector<std::string> names = moxsm::inspect::Names(prefix);
    for (std::string& name : names) name.erase(0, prefix.size());
    return names;
}

// Lines from a child's pipe, each waited for with a time-out.
class LineReader {
public:
    // The descriptor is borrowed: whoever made the reader closes it, and must not read from it
    // directly, since bytes past the last returned line wait in m_buf.
    explicit LineReader(int fd) : m_fd(fd) {}
    // Returns the next line without its newline, or nothing on a time-out or at end of file; the
    // caller cannot tell these two apart. An unfinished last line is not returned but stays for
    // Rest. From "a\nb" and end of file, Next gives "a", then nothing, and Rest gives "b".
    std::optional<std::string> Next(int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The buffer is searched before the clock is looked at, so a line that has already
            // arrived is returned even when the time is up.
            size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return line;
            }
            if (m_eof) return std::nullopt;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count());
            if (left <= 0) return std::nullopt;
            pollfd p{m_fd, POLLIN, 0};
            // Covers both a time-out and an interrupted poll; the next turn works out the time
            // left and decides.
            if (poll(&p, 1, left) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(m_fd, chunk, sizeof chunk);
            // A read error counts as end of file. The flag stays set, so later calls return at
            // once when no full line is buffered.
            if (n <= 0)
                m_eof = true;
            else
                m_buf.append(chunk, static_cast<size_t>(n));
        }
    }
    // Everything up to EOF (or the time-out).
    std::string Rest(int timeoutMs) {
        // The time-out applies to each line and not to the whole, so a child that keeps printing
        // can hold this call longer. The newline is put back for each full line, and a tail
        // without one is added as it is, which lets Lines count what was really terminated.
        std::string all;
        while (auto line = Next(timeoutMs)) all += *line + "\n";
        all += m_buf;
        m_buf.clear();
        return all;
    }

private:
    int m_fd;
    std::string m_buf;
    bool m_eof = false;
};

// A child process with pipes on stdin, stdout and stderr; killed and reaped if still running.
class Child {
public:
    // Starts the program with its three standard streams on pipes. The parent keeps the opposite
    // ends and reads the two outputs through LineReader objects. A program that cannot be started
    // shows up as exit status 127.
    Child(const std::string& path, const std::vector<std::string>& args) {
        int in[2], out[2], err[2];
        // Close-on-exec keeps these ends out of programs started later. A stray copy of a write
        // end in another child would hold back the end of file that CloseStdin and the readers
        // depend on. The copies that dup2 makes below do not carry the flag, so they survive
        // execv.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) abort();
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);  // a group of its own, for signals sent as a terminal sends them
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // The vector borrows the characters of path and args, which stay alive until execv
            // replaces the process. The list must end with a null pointer.
            std::vector<char*> argv{const_cast<char*>(path.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        // The child has its own copies of these ends. Were they kept open here, the output pipes
        // would not reach end of file when the child exits.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
        m_stdout.reset(new LineReader(m_out));
        m_stderr.reset(new LineReader(m_err));
    }
    // A child that is still running is killed and reaped, so a test that returns early on a failed
    // assertion leaves no process behind. After Wait the process id may belong to another process,
    // which is why m_reaped is checked before the kill.
    ~Child() {
        CloseStdin();
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        CloseStdout();
        close(m_err);
    }
    // The whole line must go out in one write. A failed assertion returns from this method only,
    // and the calling test goes on to its next statement.
    void Send(const std::string& line) {
        std::string s = line + "\n";
        ASSERT_EQ(write(m_in, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Gives the child end of file on stdin. Setting the member to -1 makes a second call harmless,
    // for instance from the destructor, when the number may already belong to another descriptor.
    void CloseStdin() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    void CloseStdout() {
        if (m_out >= 0) close(m_out);
        m_out = -1;
    }
    void Signal(int sig) { kill(m_pid, sig); }
    // To the child and everything it started, as Ctrl-C reaches a terminal's foreground job.
    void SignalGroup(int sig) { kill(-m_pid, sig); }
    // The exit status, or -1 when it did not exit normally within timeoutMs (then killed).
    int Wait(int timeoutMs) {
        const auto start = Clock::now();
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running, so the loop ends as
        // soon as there is a status to collect.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (MsSince(start) > timeoutMs) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                // Set on both ways out, because the process id must not be signalled or waited for
                // again by the destructor.
                m_reaped = true;
                return -1;
            }
            usleep(5000);
        }
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    LineReader& Out() { return *m_stdout; }
    LineReader& Err() { return *m_stderr; }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_in = -1, m_out = -1, m_err = -1;
    // Held by pointer because a LineReader needs its descriptor at construction, and that exists
    // only once the pipes are made.
    std::unique_ptr<LineReader> m_stdout, m_stderr;
};

struct Result {
    int status;  // -1 when it timed out or died of a signal
    std::string out, err;
};

// Runs a program to its end with empty input. The output is drained before Wait, since a child
// with more to say than a pipe holds would otherwise block and be taken for one that hangs. The
// time-out is used for each line of output and again for the exit, so the total may exceed it.
Result RunProgram(const std::string& program, const std::vector<std::string>& args, int timeoutMs) {
    Child child(program, args);
    child.CloseStdin();
    Result r;
    r.out = child.Out().Rest(timeoutMs);
    r.err = child.Err().Rest(1000);
    r.status = child.Wait(timeoutMs);
    return r;
}

Result RunMoxsig(const std::vector<std::string>& args, int timeoutMs = 10000) {
    return RunProgram(MOXSIG_PATH, args, timeoutMs);
}

// The helper application holding a region: "ready" once it holds it.
class Holder {
public:
    Holder(int type, int dataSize, bool monitor = false)
        : m_child(MOXSIG_HOLDER_PATH,
                  monitor
                      ? std::vector<std::string>{std::to_string(type), std::to_string(dataSize),
                                                 "--monitor"}
                      : std::vector<std::string>{std::to_string(type), std::to_string(dataSize)}) {
        // A time-out, end of file or any other first line leaves m_ready false. A constructor
        // cannot stop the test, so each test asserts Ready before it relies on the region.
        m_ready = m_child.Out().Next(10000) == std::optional<std::string>("ready");
    }
    bool Ready() const { return m_ready; }
    // One command, one reply. The helper answers after carrying out the command, so once this
    // returns "ok" the change is in the region. The text used for a missing reply matches none of
    // the expected ones.
    std::string Ask(const std::string& line) {
        m_child.Send(line);
        return m_child.Out().Next(5000).value_or("<no answer>");
    }
    // Releases the region and ends; its exit status.
    int Quit() {
        // End of file ends the helper's command loop. Tests that check ShmEntries call Quit first,
        // because the destructor would release the region only after the check.
        m_child.CloseStdin();
        return m_child.Wait(10000);
    }

private:
    Child m_child;
    bool m_ready = false;
};

// Counts newlines, so an unterminated last line is not included: "a\nb" counts as 1.
int Lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Exactly three digits of milliseconds and a signed offset with a colon are required; a time
// marked with a plain Z does not match.
const char kTimestamp[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)";

// A flat JSON object of strings, numbers, booleans and nulls, as watch --json prints one per line.
// Returns false for anything else; values keep their JSON spelling (strings unquoted).
bool ParseJsonObject(const std::string& s, std::map<std::string, std::string>& out,
                     std::map<std::string, char>& kinds) {
    size_t i = 0;
    auto ws = [&] {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
    };
    // Reads a quoted string into v, or returns false when the opening or closing quote is missing.
    // An escape adds the character after the backslash as it is: \" gives a quote mark, while \n
    // gives the letter n.
    auto str = [&](std::string& v) {
        if (i >= s.size() || s[i] != '"') return false;
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] == '\\') {
                if (++i >= s.size()) return false;
            }
            v += s[i];
        }
        if (i >= s.size()) return false;
        ++i;
        return true;
    };
    ws();
    if (i >= s.size() || s[i++] != '{') return false;
    for (;;) {
        ws();
        std::string key, value;
        // A key is demanded on each turn, so an empty object and a comma before the closing brace
        // are both refused.
        if (!str(key)) return false;
        ws();
        if (i >= s.size() || s[i++] != ':') return false;
        ws();
        // Tells apart values that look the same in out: the string "null" has kind 's' and a real
        // null has 'z'. At the end of the text the comparisons below simply fail, and the number
        // branch then refuses the empty value.
        char kind;
        if (i < s.size() && s[i] == '"') {
            if (!str(value)) return false;
            kind = 's';
        } else if (s.compare(i, 4, "null") == 0) {
            value = "null";
            i += 4;
            kind = 'z';
        } else if (s.compare(i, 4, "true") == 0 || s.compare(i, 5, "false") == 0) {
            value = s[i] == 't' ? "true" : "false";
            i += value.size();
            kind = 'b';
        } else {
            // Takes whole numbers only. From 1.5 it takes the 1, and the full stop is then refused
            // as neither a comma nor a closing brace.
            while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-'))
                value += s[i++];
            if (value.empty()) return false;
            kind = 'n';
        }
        if (out.count(key)) return false;
        out[key] = value;
        kinds[key] = kind;
        ws();
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == '}') {
            ++i;
            ws();
            // Text after the closing brace fails the parse, so two objects on one line are not
            // accepted as one.
            return i == s.size();
        }
        return false;
    }
}

// ---- bad input: exit status 2, one line on stderr naming what was wrong, nothing created ----

struct BadInput {
    std::vector<std::string> args;
    const char* message;  // part of the one stderr line
};

class MoxsigBadInput : public testing::TestWithParam<BadInput> {};

// Runs without a helper, so no process holds a region. The argument errors must be found before
// the region is looked for: status 2 stands for bad input here, while a region that is not held
// gives 1 in MoxsigOpenOnly. The last check also covers rows with --create, which must fail before
// creating anything.
TEST_P(MoxsigBadInput, ExitsTwoWithOneLineNamingTheFault) {
    Result r = RunMoxsig(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_EQ(r.err.rfind("moxsig: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_TRUE(ShmEntries().empty());
}

// The limits are five words of 64 bits, so 5:0 and 0:64 are the first addresses past them and get
// a range message. A bit like 99999999999 is refused earlier, as not being an address at all.
// Numbers show the same split: some are out of range, others are not accepted as numbers.
const BadInput kBadInputs[] = {
    {{}, "missing command"},
    {{"frobnicate"}, "unknown command 'frobnicate'"},
    {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
    {{"list", "extra"}, "list: unexpected argument 'extra'"},
    {{"dump"}, "dump: missing TYPE"},
    {{"dump", "3"}, "unknown memory type '3'"},
    {{"dump", "-1"}, "unknown memory type '-1'"},
    {{"dump", "controls"}, "unknown memory type 'controls'"},
    {{"dump", "2", "--data-size", "-5"}, "--data-size: '-5' is not a number"},
    {{"dump", "2", "--data-size", "4294967215"}, "--data-size: 4294967215 is out of range"},
    {{"dump", "2", "--data-size=99999999999999999999999"},
     "--data-size: '99999999999999999999999' is not a number"},
    {{"dump", "2", "--data-size"}, "--data-size needs a value"},
    {{"dump", "2", "--frob"}, "unknown option --frob"},
    {{"get", "2"}, "get: missing INDEX:BIT"},
    {{"get", "2", "1-5"}, "signal '1-5' is not INDEX:BIT"},
    {{"get", "2", "a:5"}, "signal 'a:5' is not INDEX:BIT"},
    {{"get", "2", "1:"}, "signal '1:' is not INDEX:BIT"},
    {{"get", "2", "5:0"}, "index 5 is out of range 0..4"},
    {{"get", "2", "0:64"}, "bit 64 is out of range 0..63"},
    {{"get", "2", "0:99999999999"}, "signal '0:99999999999' is not INDEX:BIT"},
    {{"get", "2", "1:5", "on"}, "unexpected argument 'on'"},
    {{"get", "2", "1:5", "--data-size", "8"}, "--data-size goes with --create"},
    {{"set", "2", "1:5"}, "set: missing on|off"},
    {{"set", "2", "1:5", "maybe"}, "'maybe' is neither on nor off"},
    {{"set", "review", "1:5", "on", "--create"}, "--create needs --data-size N"},
    {{"pulse", "2", "1:5", "on", "--hold", "10"}, "missing --delay MS"},
    {{"pulse", "2", "1:5", "on", "--delay", "10"}, "missing --hold MS"},
    {{"pulse", "2", "1:5", "on", "--delay", "x", "--hold", "10"}, "--delay: 'x' is not a number"},
    {{"pulse", "2", "1:5", "on", "--delay", "1", "--hold", "4294967295"},
     "--hold: 4294967295 is out of range"},
    {{"pulse", "2", "1:5", "on", "--delay", "1", "--delay", "2", "--hold", "1"},
     "--delay given twice"},
    {{"clear"}, "clear: missing TYPE"},
    {{"clear", "inspect", "now"}, "unexpected argument 'now'"},
    {{"watch", "2", "--period", "0"}, "--period: 0 is out of range"},
    {{"watch", "2", "--period", "1.5"}, "--period: '1.5' is not a number"},
    {{"watch", "2", "--json=yes"}, "--json takes no value"},
    {{"demo", "now"}, "demo: unexpected argument 'now'"},
    {{"wait", "2", "1:5"}, "wait: missing on|off"},
    {{"wait", "2", "5:0", "on"}, "index 5 is out of range 0..4"},
    {{"wait", "2", "1:5", "up"}, "'up' is neither on nor off"},
    {{"wait", "2", "1:5", "on", "--timeout", "-1"}, "--timeout: '-1' is not a number"},
    {{"wait", "2", "1:5", "on", "--timeout"}, "--timeout needs a value"},
    {{"wait", "2", "1:5", "on", "--create"}, "unknown option --create"},
    {{"--version", "list"}, "--version takes no arguments"},
};

INSTANTIATE_TEST_SUITE_P(Table, MoxsigBadInput, testing::ValuesIn(kBadInputs));

TEST(Moxsig, BadNamePrefixIsBadInput) {
    const std::string saved = moxsm_test::NamePrefix();
    // The child inherits this environment, so the bad prefix is set for this one run and put back
    // before the checks. The other tests find their objects by the saved prefix.
    setenv("MOXSM_NAME_PREFIX", "../etc", 1);
    Result r = RunMoxsig({"list"});
    setenv("MOXSM_NAME_PREFIX", saved.c_str(), 1);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(Lines(r.err), 1);
    EXPECT_NE(r.err.find("MOXSM_NAME_PREFIX '../etc' is not a plain name"), std::string::npos);
}

// ---- open-only default ----

class MoxsigOpenOnly : public testing::TestWithParam<std::vector<std::string>> {};

// The arguments are well formed here, so the refusal is about the state of the region and has
// status 1 instead of 2. watch and wait must refuse as well, and not sit until somebody creates
// the region.
TEST_P(MoxsigOpenOnly, RefusesWhenNoProcessHoldsTheRegionAndCreatesNothing) {
    Result r = RunMoxsig(GetParam());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("MemoryType_Control is not held by any process"), std::string::npos)
        << r.err;
    EXPECT_TRUE(ShmEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, MoxsigOpenOnly,
    testing::Values(std::vector<std::string>{"dump", "2"},
                    std::vector<std::string>{"get", "control", "1:5"},
                    std::vector<std::string>{"set", "2", "1:5", "on"},
                    std::vector<std::string>{"pulse", "2", "1:5", "on", "--delay", "0", "--hold",
                                             "0"},
                    std::vector<std::string>{"clear", "2"}, std::vector<std::string>{"watch", "2"},
                    std::vector<std::string>{"wait", "2", "1:5", "off", "--timeout", "0"}));

TEST(Moxsig, RegionLeftBehindByEndedProcessesIsNotHeld) {
    // An object of the region's name that no live process holds, as holders that all crashed
    // leave it: list reports it so, and a command refuses it.
    const std::string path = "/" + moxsm_test::NamePrefix() + "MemoryType_Review";
    // O_EXCL makes the call fail if the name is already taken, so the test works on an object it
    // made itself.
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The 120 bytes are 80 ahead of the data area and 40 of data, the two sizes looked for in the
    // row below.
    ASSERT_EQ(ftruncate(fd, 120), 0);
    // Closing the descriptor leaves the named object in place; it stays until its name is removed,
    // here by RemoveLeftBehind.
    close(fd);

    Result list = RunMoxsig({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_TRUE(std::regex_search(
        list.out, std::regex(R"(\n1 +review +MemoryType_Review +120 +40 +left behind)")))
        << list.out;
    Result get = RunMoxsig({"get", "1", "0:0"});
    EXPECT_EQ(get.status, 1);
    EXPECT_NE(get.err.find("MemoryType_Review was left behind by processes that ended"),
              std::string::npos)
        << get.err;
    EXPECT_TRUE(moxsm::inspect::RemoveLeftBehind("MemoryType_Review"));
    EXPECT_TRUE(ShmEntries().empty());
}

// ---- help ----

class MoxsigHelp : public testing::TestWithParam<std::string> {};

// Checks the command from two sides: its own help must begin with its usage line, and the general
// help must list it. A command added to one of them alone fails here once its name is in the list
// below.
TEST_P(MoxsigHelp, EachCommandHasItsOwnHelp) {
    Result r = RunMoxsig({GetParam(), "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: moxsig " + GetParam(), 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    Result overview = RunMoxsig({"--help"});
    EXPECT_EQ(overview.status, 0);
    EXPECT_NE(overview.out.find("  moxsig " + GetParam()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, MoxsigHelp,
                         testing::Values("list", "dump", "watch", "get", "set", "pulse", "clear",
                                         "wait", "read", "write", "record", "replay", "demo"));

TEST(Moxsig, VersionPrintsTheProjectVersion) {
    for (const char* option : {"--version", "-V"}) {
        Result r = RunMoxsig({option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, std::string("moxsig ") + MOXSIG_EXPECTED_VERSION + "\n") << option;
        EXPECT_EQ(r.err, "") << option;
    }
}

// ---- commands against a region a helper holds ----

TEST(Moxsig, ListShowsHeldTypesWithTheirSizes) {
    Holder holder(2, 100);
    ASSERT_TRUE(holder.Ready());
    Result r = RunMoxsig({"list"});
    EXPECT_EQ(r.status, 0);
    // A data area of 100 bytes makes a region of 180, as 80 bytes lie ahead of the data. The
    // newline before the type number ties the match to the start of a row.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\n2 +control +MemoryType_Control +180 +100 +held\n)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\n0 +inspect +MemoryType_Inspect +- +- +not held\n)")))
        << r.out;
    EXPECT_TRUE(
        std::regex_search(r.out, std::regex(R"(\n1 +review +MemoryType_Review +- +- +not held\n)")))
        << r.out;
    EXPECT_EQ(holder.Quit(), 0);
    EXPECT_TRUE(ShmEntries().empty());
}

TEST(Moxsig, DumpShowsWordsGridAndData) {
    Holder holder(1, 32);
    ASSERT_TRUE(holder.Ready());
    // Each address shows up in the dump as one bit of its word: 1:5 makes word 1 equal 0x20, and
    // 4:63 sets the top bit of word 4. Word 2 stays zero as the counter-example.
    for (const char* cmd : {"set 0 0 1", "set 1 5 1", "set 4 63 1", "write 0 MOXSIG"})
        ASSERT_EQ(holder.Ask(cmd), "ok");

    Result r = RunMoxsig({"dump", "Review", "--data-size", "16"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.out.find("MemoryType_Review (type 1, review): region 112 bytes, data area 32 bytes"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("word 0  0x0000000000000001\n"), std::string::npos);
    EXPECT_NE(r.out.find("word 1  0x0000000000000020\n"), std::string::npos);
    EXPECT_NE(r.out.find("word 2  0x0000000000000000\n"), std::string::npos);
    EXPECT_NE(r.out.find("word 4  0x8000000000000000\n"), std::string::npos);
    const std::string dots(64, '.');
    // The grid runs from bit 0 at the left to bit 63 at the right. For bit 5 that is 5 dots, the
    // mark and 58 dots, 64 characters in all.
    EXPECT_NE(r.out.find("word 1  " + dots.substr(0, 5) + "#" + dots.substr(6)), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("word 4  " + dots.substr(0, 63) + "#"), std::string::npos);
    EXPECT_NE(r.out.find("on: 0:0 1:5 4:63\n"), std::string::npos);
    EXPECT_NE(r.out.find("data area, first 16 of 32 bytes:"), std::string::npos);
    // The six letters written by the helper, then zero bytes, which the text column shows as dots.
    // Without --create, --data-size limits how much is shown and does not resize anything.
    EXPECT_NE(r.out.find(
                  "00000000  4d 4f 58 53 49 47 00 00  00 00 00 00 00 00 00 00  |MOXSIG..........|"),
              std::string::npos)
        << r.out;

    Result plain = RunMoxsig({"dump", "1"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("data area: 32 bytes"), std::string::npos) << plain.out;
    // No hex rows without --data-size. The two blanks in the search text matter, because a run of
    // zeros also occurs in the word values.
    EXPECT_EQ(plain.out.find("00000000  "), std::string::npos);

    // --create on a held region opens it as it is: its size wins, the data is there.
    Result created = RunMoxsig({"dump", "1", "--create", "--data-size", "8"});
    EXPECT_EQ(created.status, 0);
    EXPECT_NE(created.err.find("already held with a data area of 32 bytes"), std::string::npos)
        << created.err;
    EXPECT_NE(created.out.find("data area, first 8 of 32 bytes:"), std::string::npos);
    EXPECT_NE(created.out.find("|MOXSIG..|"), std::string::npos);
    EXPECT_EQ(holder.Quit(), 0);
}

// Changes go both ways between the tool and the helper, so each side must see what the other
// wrote. The type is given as a number and in different letter cases, all meaning the same region.
TEST(Moxsig, SetGetAndClearReachTheHolder) {
    Holder holder(0, 8);
    ASSERT_TRUE(holder.Ready());

    Result set = RunMoxsig({"set", "Inspect", "3:7", "on"});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(
        std::regex_match(set.out, std::regex(std::string(kTimestamp) + " inspect 3:7 on\n")))
        << set.out;
    EXPECT_EQ(holder.Ask("get 3 7"), "1");
    EXPECT_EQ(RunMoxsig({"get", "0", "3:7"}).out, "on\n");
    // The neighbouring bit must still be off, which shows that set touched one bit and not more of
    // the word.
    EXPECT_EQ(RunMoxsig({"get", "0", "3:8"}).out, "off\n");

    ASSERT_EQ(holder.Ask("set 2 63 1"), "ok");
    Result get = RunMoxsig({"get", "INSPECT", "2:63"});
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out, "on\n");

    EXPECT_EQ(RunMoxsig({"set", "0", "3:7", "off"}).status, 0);
    EXPECT_EQ(holder.Ask("get 3 7"), "0");
    // Switching 3:7 off must leave a signal in another word alone; the clear that follows is what
    // takes it away.
    EXPECT_EQ(holder.Ask("get 2 63"), "1");

    Result clear = RunMoxsig({"clear", "0"});
    EXPECT_EQ(clear.status, 0);
    EXPECT_NE(clear.out.find("inspect all off"), std::string::npos);
    EXPECT_EQ(holder.Ask("get 2 63"), "0");
    EXPECT_EQ(holder.Quit(), 0);
    EXPECT_TRUE(ShmEntries().empty());
}

TEST(Moxsig, PulseExitsOnlyAfterItsSecondWrite) {
    Holder holder(2, 8, true);
    ASSERT_TRUE(holder.Ready());
    const auto start = Clock::now();
    Result r = RunMoxsig({"pulse", "2", "1:1", "on", "--delay", "100", "--hold", "300"});
    const int64_t elapsed = MsSince(start);
    ASSERT_EQ(r.status, 0) << r.err;
    // The two sleeps add up to 400 ms; the bound leaves 10 ms of tolerance.
    EXPECT_GE(elapsed, 390);  // both sleeps happened before the exit
    EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(kTimestamp) + " control 1:1 on\n" +
                                                   kTimestamp + " control 1:1 off\n")))
        << r.out;
    EXPECT_EQ(holder.Ask("get 1 1"), "0");
    // The holder's monitor (every 20 ms) saw the signal go on and then off again.
    std::string seen;
    // Asks again for up to 5 s, because the monitor reports on its own ticks, some time after
    // pulse has exited. The whole reply is compared, so an extra or repeated change fails the test
    // as well.
    for (const auto t = Clock::now(); MsSince(t) < 5000; usleep(20000)) {
        seen = holder.Ask("seen");
        if (seen == "seen 1:1 on 1:1 off") break;
    }
    EXPECT_EQ(seen, "seen 1:1 on 1:1 off");
    EXPECT_EQ(holder.Quit(), 0);
}

TEST(Moxsig, PulseInterruptedStillMakesItsSecondWrite) {
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    Child pulse(MOXSIG_PATH, {"pulse", "2", "0:9", "on", "--delay", "0", "--hold", "600"});
    auto first = pulse.Out().Next(10000);
    // The first line shows that the first write is done, so the signal sent below lands in the 600
    // ms hold.
    ASSERT_TRUE(first);
    EXPECT_NE(first->find(" control 0:9 on"), std::string::npos) << *first;
    EXPECT_EQ(holder.Ask("get 0 9"), "1");
    pulse.Signal(SIGINT);
    auto second = pulse.Out().Next(10000);
    ASSERT_TRUE(second);
    EXPECT_NE(second->find(" control 0:9 off"), std::string::npos) << *second;
    // An interrupted pulse still ends with 0, since both of its writes were made.
    EXPECT_EQ(pulse.Wait(10000), 0);
    EXPECT_EQ(holder.Ask("get 0 9"), "0");
    EXPECT_EQ(holder.Quit(), 0);
}

// ---- watch ----

// Starts watch and waits for its "watching" line on stderr (a note may come before it).
std::unique_ptr<Child> StartWatch(const std::vector<std::string>& args) {
    std::vector<std::string> all{"watch"};
    all.insert(all.end(), args.begin(), args.end());
    auto child = std::make_unique<Child>(MOXSIG_PATH, all);
    std::optional<std::string> line;
    // Reads at most three lines, so a note ahead of the expected line is allowed but an endless
    // stream of others is not. The child is returned even when the check fails, and the caller's
    // own assertions then end the test.
    for (int n = 0; n < 3; ++n) {
        line = child->Err().Next(10000);
        if (!line || line->rfind("moxsig: watching ", 0) == 0) break;
    }
    EXPECT_TRUE(line && line->rfind("moxsig: watching ", 0) == 0) << line.value_or("<nothing>");
    return child;
}

TEST(Moxsig, WatchPrintsOneLinePerChangeUntilSigint) {
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    ASSERT_EQ(holder.Ask("set 1 5 1"), "ok");
    auto watch = StartWatch({"control", "--period", "20"});

    const std::string ts = kTimestamp;
    // The first tick reports the signals already on.
    auto first = watch->Out().Next(10000);
    // Reading this line before the next change keeps the order certain: the first tick is over, so
    // what follows is reported as a change of its own.
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, std::regex(ts + " control 1:5 on"))) << *first;
    ASSERT_EQ(holder.Ask("set 3 9 1"), "ok");
    auto on = watch->Out().Next(10000);
    ASSERT_TRUE(on);
    EXPECT_TRUE(std::regex_match(*on, std::regex(ts + " control 3:9 on"))) << *on;
    ASSERT_EQ(holder.Ask("set 3 9 0"), "ok");
    auto off = watch->Out().Next(10000);
    ASSERT_TRUE(off);
    EXPECT_TRUE(std::regex_match(*off, std::regex(ts + " control 3:9 off"))) << *off;

    watch->Signal(SIGINT);
    EXPECT_EQ(watch->Wait(10000), 0);
    EXPECT_EQ(holder.Ask("get 1 5"), "1");  // the holder's region is untouched by watch's end
    EXPECT_EQ(holder.Quit(), 0);
    EXPECT_TRUE(ShmEntries().empty());
}

TEST(Moxsig, WatchWakePrintsAChangeLongBeforeItsPeriod) {
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    ASSERT_EQ(holder.Ask("set 1 5 1"), "ok");
    auto watch = StartWatch({"control", "--wake", "--period", "600000"});
    // The first tick, 1 s after the start, reports what is on; the next would come 10 min later.
    auto first = watch->Out().Next(10000);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, std::regex(std::string(kTimestamp) + " control 1:5 on")))
        << *first;
    ASSERT_EQ(holder.Ask("set 3 9 1"), "ok");
    // Two seconds against a period of ten minutes: a line that arrives in this time was not
    // brought by the regular tick.
    auto on = watch->Out().Next(2000);
    ASSERT_TRUE(on) << "not woken by the change";
    EXPECT_TRUE(std::regex_match(*on, std::regex(std::string(kTimestamp) + " control 3:9 on")))
        << *on;
    watch->Signal(SIGINT);
    EXPECT_EQ(watch->Wait(10000), 0);
    EXPECT_EQ(holder.Quit(), 0);
    EXPECT_TRUE(ShmEntries().empty());
}

TEST(Moxsig, WatchJsonPrintsOneParsableObjectPerChange) {
    Holder holder(1, 8);
    ASSERT_TRUE(holder.Ready());
    ASSERT_EQ(holder.Ask("set 4 63 1"), "ok");
    auto watch = StartWatch({"REVIEW", "--json", "--period=20"});
    std::vector<std::map<std::string, std::string>> objects;
    // One change at a time, each made after the previous line was read, so two changes cannot fall
    // into one tick and arrive in a different order. The first turn changes nothing and reads the
    // signal that was on from the start.
    for (int n = 0; n < 3; ++n) {
        if (n == 1) {
            ASSERT_EQ(holder.Ask("set 0 31 1"), "ok");
        } else if (n == 2) {
            ASSERT_EQ(holder.Ask("set 4 63 0"), "ok");
        }
        auto line = watch->Out().Next(10000);
        ASSERT_TRUE(line);
        std::map<std::string, std::string> obj;
        std::map<std::string, char> kinds;
        ASSERT_TRUE(ParseJsonObject(*line, obj, kinds)) << *line;
        // Comparing the whole map fixes the set of fields as well as their kinds, so a missing or
        // an added field fails. The name is null because no signal map is given.
        EXPECT_EQ(kinds, (std::map<std::string, char>{{"time", 's'},
                                                      {"type", 's'},
                                                      {"memory_type", 'n'},
                                                      {"region", 's'},
                                                      {"index", 'n'},
                                                      {"bit", 'n'},
                                                      {"on", 'b'},
                                                      {"name", 'z'}}))
            << *line;
        EXPECT_TRUE(std::regex_match(obj["time"], std::regex(kTimestamp))) << obj["time"];
        EXPECT_EQ(obj["type"], "review");
        EXPECT_EQ(obj["memory_type"], "1");
        EXPECT_EQ(obj["region"], "MemoryType_Review");
        objects.push_back(obj);
    }
    auto sig = [](const std::map<std::string, std::string>& o) {
        return o.at("index") + ":" + o.at("bit") + " " + o.at("on");
    };
    EXPECT_EQ(sig(objects[0]), "4:63 true");
    EXPECT_EQ(sig(objects[1]), "0:31 true");
    EXPECT_EQ(sig(objects[2]), "4:63 false");
    watch->Signal(SIGINT);
    EXPECT_EQ(watch->Wait(10000), 0);
    EXPECT_EQ(holder.Quit(), 0);
}

class MoxsigWatchStop : public testing::TestWithParam<int> {};

// No helper runs here: watch creates the region itself and is its holder. The set command works
// without --create, which shows that other processes find the region held. Once the signal has
// ended watch, the object must be gone.
TEST_P(MoxsigWatchStop, SignalEndsWatchAndReleasesTheRegionItCreated) {
    auto watch = StartWatch({"1", "--create", "--data-size", "16"});
    auto entries = ShmEntries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), "MemoryType_Review"), entries.end());
    // Another process sees it held while watch runs.
    Result set = RunMoxsig({"set", "1", "0:1", "on"});
    EXPECT_EQ(set.status, 0) << set.err;
    auto line = watch->Out().Next(10000);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(" review 0:1 on"), std::string::npos) << *line;

    watch->Signal(GetParam());
    EXPECT_EQ(watch->Wait(10000), 0);
    EXPECT_TRUE(ShmEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, MoxsigWatchStop, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             // The returned text becomes part of the test's name, where letters
                             // and digits are accepted but not blanks or dashes.
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(Moxsig, WatchEndsSoonAfterItsReaderGoesAwayWithoutFurtherChanges) {
    // Nothing changes after the reader has gone: the watch notices at its next tick, not at a
    // write that may never come. The bound is generous; the old behaviour never ended.
    // A period of an hour is no excuse to linger either.
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    for (const char* period : {"20", "3600000"}) {
        auto watch = StartWatch({"2", "--period", period});
        // This was the one read end of the pipe, as other children do not inherit it, so from here
        // on the output has no reader.
        watch->CloseStdout();
        EXPECT_EQ(watch->Wait(5000), 1) << "period " << period;
    }
    EXPECT_EQ(holder.Quit(), 0);
    EXPECT_TRUE(ShmEntries().empty());
}

TEST(Moxsig, WatchJsonIntoHeadEndsWithTheFirstLine) {
    // The shell pipeline itself: head exits after one line and nothing changes afterwards.
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    ASSERT_EQ(holder.Ask("set 2 3 1"), "ok");
    // bash is needed for PIPESTATUS, which holds the exit status of each part of the last pipeline
    // and must be read by the very next command. The status of the shell itself is that of echo
    // and says nothing about watch.
    Result r = RunProgram("/bin/bash",
                          {"-c", std::string("'") + MOXSIG_PATH +
                                     "' watch 2 --json --period 20 | head -1; "
                                     "echo \"watch=${PIPESTATUS[0]}\""},
                          20000);
    EXPECT_EQ(r.status, 0) << r.err;  // -1: the pipeline did not end
    std::istringstream lines(r.out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    std::map<std::string, std::string> obj;
    std::map<std::string, char> kinds;
    EXPECT_TRUE(ParseJsonObject(first, obj, kinds)) << r.out;
    EXPECT_EQ(obj["index"] + ":" + obj["bit"] + " " + obj["on"], "2:3 true") << r.out;
    EXPECT_EQ(second, "watch=1") << r.out;
    EXPECT_EQ(holder.Quit(), 0);
}

// A second application on the holder's region, writing signals as fast as it likes.
struct Writer : CSMemoryInterface {
    // With a null parent it has no object to report changes to; it serves to write. The
    // using-declarations make the two methods public so that the test can call them.
    Writer() : CSMemoryInterface(2, nullptr, 100) {}
    using CSMemoryInterface::CreateMemory;
    using CSMemoryInterface::DeleteMemory;
};

TEST(Moxsig, WatchWhoseReaderStopsReadingEndsOnSigintAndCountsWhatWasLost) {
    // The reader keeps its end open and reads nothing: the pipe fills, and the watch must still
    // end at Ctrl-C (it used to block its monitor in a write, and StopThread waited for it).
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    Writer writer;
    ASSERT_TRUE(writer.CreateMemory(8));
    auto watch = StartWatch({"2", "--period", "10"});
    // Far more lines than a pipe and the watch's queue hold.
    for (int round = 0; round < 60; ++round) {
        // Goes through all 320 signals, 5 words of 64 bits: s = 70 is 1:6. The value alternates
        // from round to round, so each round after the first flips all of them, 59 times 320 or
        // 18880 changes in total.
        for (int s = 0; s < 320; ++s) writer.SendSignal(s / 64, s % 64, round % 2);
        // Twice the watch's period, which gives it a tick between rounds; a signal switched on and
        // off between two ticks could pass unnoticed.
        usleep(20000);
    }
    const auto stopped = Clock::now();
    watch->Signal(SIGINT);
    // Status 1 although the signal ended it, because part of its output was lost.
    EXPECT_EQ(watch->Wait(10000), 1);
    EXPECT_LT(MsSince(stopped), 3000);  // 0.5 s by design; generous for a busy machine
    const std::string err = watch->Err().Rest(2000);
    EXPECT_TRUE(std::regex_search(err, std::regex("moxsig: watch: \\d+ changes could not be "
                                                  "written to its output\n")))
        << err;
    // This process holds the region as well through writer, so it has to let go before the check
    // that nothing is left.
    writer.DeleteMemory();
    EXPECT_EQ(holder.Quit(), 0);
    EXPECT_TRUE(ShmEntries().empty());
}

// In a forked child: becomes moxsig with these arguments.
[[noreturn]] void ExecMoxsig(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(MOXSIG_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(MOXSIG_PATH, argv.data());
    // Reached only when execv fails. It leaves at once, so the forked copy of the test program
    // does not carry on with the tests.
    _exit(127);
}

// The child's exit status; -1 when a signal ended it or it had to be killed after ms.
int ReapWithin(pid_t pid, int ms) {
    int status = 0;
    const auto start = Clock::now();
    while (waitpid(pid, &status, WNOHANG) == 0) {
        // Same contract as Child::Wait, for a process started without a Child object. The second
        // waitpid collects the killed process so that no zombie remains.
        if (MsSince(start) >= ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts moxsig with descriptors 0 and 1 closed, stderr into a pipe.
pid_t StartWithClosedStdio(const std::vector<std::string>& args, int& errFd) {
    int err[2];
    if (pipe2(err, O_CLOEXEC)) abort();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        // A newly opened descriptor gets the lowest free number, so after this the first ones that
        // the program opens would land on 0 and 1 unless it fills them first.
        close(0);
        close(1);
        ExecMoxsig(args);
    }
    close(err[1]);
    // The caller owns this end and closes it after its last read.
    errFd = err[0];
    return pid;
}

std::string FdTarget(pid_t pid, int fd) {
    char link[256] = {0};
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : "<none>";
}

TEST(Moxsig, WatchStartedWithClosedStdinAndStdoutWritesIntoNothingElse) {
    // Without /dev/null on them, the library's timers took descriptors 0 and 1, and watch wrote
    // its lines into a timer.
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    int errFd = -1;
    const pid_t pid = StartWithClosedStdio({"watch", "2", "--period", "20"}, errFd);
    LineReader err(errFd);
    auto line = err.Next(10000);
    ASSERT_TRUE(line && line->rfind("moxsig: watching ", 0) == 0) << line.value_or("<nothing>");
    // Checked after the "watching" line, when the program has finished its start and the
    // descriptors are in place.
    EXPECT_EQ(FdTarget(pid, 0), "/dev/null");
    EXPECT_EQ(FdTarget(pid, 1), "/dev/null");
    ASSERT_EQ(holder.Ask("set 2 2 1"), "ok");
    usleep(1500 * 1000);  // past the first tick, which reports the change
    int status = 0;
    // A return of 0 means that the process still runs, so the change was reported without ending
    // the watch.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "watch ended after a change";
    kill(pid, SIGINT);
    EXPECT_EQ(ReapWithin(pid, 10000), 0) << err.Rest(1000);
    close(errFd);
    EXPECT_EQ(holder.Quit(), 0);
}

// ---- output that cannot be written: exit status 1 and one line, never a signal or 0 ----

struct LostOutput {
    std::vector<std::string> args;
    bool devFull;  // stdout on /dev/full; otherwise a pipe whose reader has gone
};

// The test framework finds this function by its name and parameter type and uses it to show the
// row when a test fails. It must stay in the namespace of LostOutput to be found.
void PrintTo(const LostOutput& c, std::ostream* os) {
    for (const std::string& a : c.args) *os << a << " ";
    *os << (c.devFull ? "> /dev/full" : "> a pipe without reader");
}

class MoxsigLostOutput : public testing::TestWithParam<LostOutput> {};

// Runs moxsig with stdout on the sink and SIGPIPE at its default, as a shell leaves it.
Result RunWithLostOutput(const LostOutput& c) {
    int err[2];
    if (pipe2(err, O_CLOEXEC)) abort();
    const pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across execv, so the default is set explicitly; what the
        // test program does with SIGPIPE then has no influence.
        signal(SIGPIPE, SIG_DFL);
        int out[2] = {-1, -1};
        // On /dev/full each write fails for lack of space, which tests the error return. On the
        // pipe without a reader a write would by default end the process with SIGPIPE, which tests
        // that the signal is dealt with.
        if (c.devFull)
            out[1] = open("/dev/full", O_WRONLY);
        else if (pipe(out) == 0)
            close(out[0]);
        dup2(out[1], 1);
        dup2(err[1], 2);
        ExecMoxsig(c.args);
    }
    close(err[1]);
    Result r;
    // Reads to end of file before the process is reaped, so it cannot block on a full stderr pipe.
    r.err = LineReader(err[0]).Rest(10000);
    close(err[0]);
    r.status = ReapWithin(pid, 10000);
    return r;
}

TEST_P(MoxsigLostOutput, ExitsOneWithOneLine) {
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    // With 1:5 already on, the wait rows are satisfied at once and go straight to printing their
    // line.
    ASSERT_EQ(holder.Ask("set 1 5 1"), "ok");
    const Result r = RunWithLostOutput(GetParam());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("cannot write its output"), std::string::npos) << r.err;
    EXPECT_EQ(holder.Quit(), 0);
}

const LostOutput kLostOutputs[] = {
    {{"wait", "2", "1:5", "on"}, false},
    {{"wait", "2", "1:5", "on"}, true},
    {{"get", "2", "1:5"}, false},
    {{"set", "2", "1:6", "on"}, true},
    {{"dump", "2"}, true},
    {{"list"}, false},
    {{"--version"}, true},
    {{"--help"}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, MoxsigLostOutput, testing::ValuesIn(kLostOutputs),
                         [](const testing::TestParamInfo<LostOutput>& info) {
                             // Drops the dashes, so "--version" becomes "version". Names must be
                             // unique within the suite: a second row with the same command and the
                             // same kind of output would clash.
                             std::string name;
                             for (char ch : info.param.args[0])
                                 if (isalnum(static_cast<unsigned char>(ch))) name += ch;
                             return name + (info.param.devFull ? "IntoDevFull" : "IntoClosedPipe");
                         });

// ---- wait ----

TEST(Moxsig, WaitReturnsAtOnceWhenTheSignalHasTheValue) {
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    ASSERT_EQ(holder.Ask("set 1 5 1"), "ok");
    // A time-out of 0 still looks at the signal once, so a value that is already there counts as
    // success and not as a time-out.
    Result on = RunMoxsig({"wait", "2", "1:5", "on", "--timeout", "0"});
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_TRUE(std::regex_match(on.out, std::regex(std::string(kTimestamp) + " control 1:5 on\n")))
        << on.out;
    Result off = RunMoxsig({"wait", "control", "1:6", "off"});  // no time-out given
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(holder.Quit(), 0);
}

TEST(Moxsig, WaitEndsWhenTheSignalChangesAndNotBefore) {
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    ASSERT_EQ(holder.Ask("set 3 3 1"), "ok");
    // The order matters: 3:3 starts on, so the first turn waits for off, and its change leaves the
    // signal off for the second turn to wait for on.
    for (const char* want : {"off", "on"}) {
        Child wait(MOXSIG_PATH, {"wait", "2", "3:3", want, "--timeout", "20000"});
        // Still waiting after a while: nothing printed, not exited.
        EXPECT_FALSE(wait.Out().Next(300)) << want;
        // The second letter tells the two words apart: "on" has n there and "off" has f.
        ASSERT_EQ(holder.Ask(std::string("set 3 3 ") + (want[1] == 'n' ? "1" : "0")), "ok");
        auto line = wait.Out().Next(10000);
        ASSERT_TRUE(line) << want;
        EXPECT_NE(line->find(std::string(" control 3:3 ") + want), std::string::npos) << *line;
        EXPECT_EQ(wait.Wait(10000), 0) << want;
    }
    EXPECT_EQ(holder.Quit(), 0);
}

TEST(Moxsig, WaitTimesOutWithItsOwnStatus) {
    Holder holder(1, 8);
    ASSERT_TRUE(holder.Ready());
    const auto start = Clock::now();
    Result r = RunMoxsig({"wait", "1", "0:0", "on", "--timeout", "200"});
    // Status 3 belongs to the time-out alone, so a script can tell it from a region that is not
    // held (1) and from bad input (2).
    EXPECT_EQ(r.status, 3);
    EXPECT_GE(MsSince(start), 190);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("review 0:0 is still off after 200 ms"), std::string::npos) << r.err;
    EXPECT_EQ(RunMoxsig({"wait", "1", "0:0", "on", "--timeout", "0"}).status, 3);
    EXPECT_EQ(holder.Quit(), 0);
}

TEST(Moxsig, WaitEndsOnSigintAndReleasesTheRegion) {
    Holder holder(0, 8);
    ASSERT_TRUE(holder.Ready());
    Child wait(MOXSIG_PATH, {"wait", "0", "0:1", "on"});
    EXPECT_FALSE(wait.Out().Next(300));
    wait.Signal(SIGINT);
    // 130 is the shell's convention for an end by SIGINT, 128 plus signal number 2. Unlike watch,
    // wait did not get what it was asked for and so does not return 0.
    EXPECT_EQ(wait.Wait(10000), 130);
    EXPECT_EQ(holder.Quit(), 0);
    EXPECT_TRUE(ShmEntries().empty());
}

// ---- demo ----

TEST(Moxsig, DemoEndsByItselfAndLeavesNothingBehind) {
    const auto start = Clock::now();
    // The 30 s only stop a demo that hangs; the time it is expected to need is checked separately
    // below.
    Result r = RunMoxsig({"demo"}, 30000);
    const int64_t elapsed = MsSince(start);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_LT(elapsed, 15000);
    const std::string ts = kTimestamp;
    // Both sides speak, with timestamps, and the peer sees what the demo does.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(ts + R"( \[demo \d+\] writes 1:5 on)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(ts + R"( \[peer \d+\] sees 1:5 on)"))) << r.out;
    // Other lines may stand between the two, but the off must come after the on.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\[peer \d+\] sees 2:7 on\n(.*\n)*.*\[peer \d+\] sees 2:7 off)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\[peer \d+\] reads "hello from \d+" from the data area)")))
        << r.out;
    EXPECT_NE(r.out.find("nothing of the demo is left behind"), std::string::npos);
    EXPECT_TRUE(ShmEntries().empty());
}

class MoxsigDemoInterrupt : public testing::TestWithParam<bool> {};

TEST_P(MoxsigDemoInterrupt, CtrlCEndsBothSidesAndLeavesNothingBehind) {
    Child demo(MOXSIG_PATH, {"demo"});
    // Interrupt once the peer's monitor runs and the demo has begun its steps.
    bool started = false;
    // Ends at the peer's ready line, at end of file or after 10 s of silence; only the first sets
    // started, so an early end of the demo is reported as a failure to start.
    while (auto line = demo.Out().Next(10000)) {
        if (line->find("sees 4:0 on: the peer is ready") != std::string::npos) {
            started = true;
            break;
        }
    }
    ASSERT_TRUE(started);
    const auto start = Clock::now();
    if (GetParam())
        demo.SignalGroup(SIGINT);  // both processes, as from a terminal
    else
        demo.Signal(SIGINT);  // the demo alone: it tells its peer to end
    // Read to the end before waiting, both to keep the demo from blocking on its output and to
    // have its closing lines for the checks.
    const std::string rest = demo.Out().Rest(10000);
    EXPECT_EQ(demo.Wait(10000), 1) << rest;
    EXPECT_LT(MsSince(start), 8000);
    EXPECT_NE(rest.find("interrupted"), std::string::npos) << rest;
    EXPECT_TRUE(std::regex_search(rest, std::regex(R"(\[demo \d+\] peer exited with status \d)")))
        << rest;
    EXPECT_TRUE(ShmEntries().empty());
}

INSTANTIATE_TEST_SUITE_P(Targets, MoxsigDemoInterrupt, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Group" : "DemoOnly");
                         });

}  // namespace

// ---- signal names, recordings and the data area ----

// A folder of files for one test, removed with it.
class TempDir {
public:
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    TempDir() {
        char dir[] = "/tmp/moxsig_test_XXXXXX";
        if (!mkdtemp(dir)) abort();
        m_path = dir;
    }
    ~TempDir() { (void)system(("rm -rf '" + m_path + "'").c_str()); }
    // Creates or overwrites the file and returns its full path, ready to be used as an argument.
    // Path, by contrast, only forms the name, for files that the tool itself is to create.
    std::string File(const std::string& name, const std::string& text) const {
        const std::string path = m_path + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        if (!f) abort();
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A file that cannot be opened gives an empty string. DumpTransitions can therefore be called on a
// recording that does not exist yet and finds no changes.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Shows both ways to name a signal, a plain string and a table with a description. Tests use 2:7
// as the signal without a name, so it must not be added here.
const char kMap[] =
    "[control]\n\"0:3\" = \"spindle_ready\"\n"
    "\"1:0\" = { name = \"door_closed\", description = \"Safety door closed\" }\n";

struct MapBadInput {
    const char* map;  // nullptr: no --signals
    std::vector<std::string> args;
    const char* message;  // "@" stands for the map's path
};

class MoxsigSignalsBadInput : public testing::TestWithParam<MapBadInput> {};

TEST_P(MoxsigSignalsBadInput, ExitsTwoWithTheFileLineAndReasonAndWritesNothing) {
    Holder holder(2, 16);
    ASSERT_TRUE(holder.Ready());
    TempDir dir;
    std::vector<std::string> args = GetParam().args;
    std::string path;
    if (GetParam().map) {
        // The map's path is known only at run time, so the option is added here and the path
        // replaces the first "@" of the expected message.
        path = dir.File("map.toml", GetParam().map);
        args.push_back("--signals=" + path);
    }
    std::string message = GetParam().message;
    if (message.find('@') != std::string::npos) message.replace(message.find('@'), 1, path);
    Result r = RunMoxsig(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(holder.Ask("seen"), "seen ");
    // Looks at bits 0, 3 and 7 of each word, which include the addresses 0:3 and 1:0 that the rows
    // and the map refer to.
    for (int i = 0; i < 5; ++i)
        for (int b : {0, 3, 7})
            EXPECT_EQ(holder.Ask("get " + std::to_string(i) + " " + std::to_string(b)), "0");
    EXPECT_EQ(holder.Quit(), 0);
}

// Byte ranges in the messages end one past the last byte: two bytes at 15 are 15..17, too much for
// 16 bytes. An empty file at 17 gives 17..17 and is refused too, although it holds nothing to
// write, because its start lies beyond the end.
const MapBadInput kSignalsBadInputs[] = {
    {"[control]\n\"0:3\" = \"a\"\n\"0:4\" = \"a\"\n",
     {"set", "2", "0:3", "on"},
     "set: signal map @:3: duplicate name 'a' in [control]"},
    {"[press]\n\"0:3\" = \"a\"\n", {"get", "2", "0:3"}, "@:1: unknown memory type 'press'"},
    {"[control]\n\"9:3\" = \"a\"\n", {"watch", "2"}, "@:2: bad address '9:3'"},
    {"[control]\n\"0:3\" = \n", {"dump", "2"}, "signal map @:2:"},
    {kMap, {"set", "2", "door_open", "on"}, "no signal named 'door_open' in the control part"},
    {kMap, {"set", "0", "door_closed", "on"}, "no signal named 'door_closed' in the inspect part"},
    {nullptr, {"set", "2", "door_closed", "on"}, "(none given: --signals FILE)"},
    {nullptr, {"set", "2", "door closed", "on"}, "is not INDEX:BIT (for example 1:5) or a name"},
    {nullptr,
     {"get", "2", "0:3", "--signals=/nonexistent.toml"},
     "/nonexistent.toml: cannot be read"},
    {nullptr,
     {"write", "2", "15", "0102"},
     "bytes 15..17 are past the end of the 16-byte data area"},
    {nullptr, {"write", "2", "17", "--file=/dev/null"}, "bytes 17..17 are past the end"},
    {nullptr, {"write", "2", "0", "01f"}, "'01f' is not whole hex bytes"},
    {nullptr, {"write", "2", "0", "zz"}, "'zz' is not hex bytes"},
    {nullptr, {"write", "2", "0"}, "give the bytes as HEX or --file F, one of them"},
    {nullptr, {"read", "2", "8", "9"}, "bytes 8..17 are past the end of the 16-byte data area"},
    {nullptr, {"read", "2", "0", "1", "2"}, "unexpected argument '2'"},
    {nullptr, {"record", "2"}, "missing --out FILE.vcd"},
    {nullptr,
     {"record", "2", "--out=/tmp/x.vcd", "--data=17"},
     "--data 17 is more than the data area's 16 bytes"},
    {nullptr, {"replay", "/nonexistent.vcd", "2"}, "/nonexistent.vcd: cannot be read"},
    {nullptr, {"replay", "x.vcd", "2", "--speed=0"}, "--speed: '0' is not a factor"},
};

INSTANTIATE_TEST_SUITE_P(Table, MoxsigSignalsBadInput, testing::ValuesIn(kSignalsBadInputs));

TEST(Moxsig, NamesWorkWhereAddressesDoAndShowBesideThem) {
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    TempDir dir;
    const std::string map = dir.File("map.toml", kMap);
    // Started before the changes, so it reports each of them. It got its map as an option and is
    // not affected by the environment set further down.
    auto watch = StartWatch({"control", "--json", "--wake", "--signals", map});
    Result set = RunMoxsig({"set", "control", "door_closed", "on", "--signals", map});
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find(" control 1:0 door_closed on\n"), std::string::npos) << set.out;
    EXPECT_EQ(holder.Ask("get 1 0"), "1");
    // The environment names the map too.
    setenv("MOXSM_SIGNALS", map.c_str(), 1);
    Result get = RunMoxsig({"get", "2", "door_closed"});
    Result dump = RunMoxsig({"dump", "2"});
    Result unnamed = RunMoxsig({"set", "2", "2:7", "on"});
    // Removed before the checks, so that the later tests run without a map unless they give one.
    unsetenv("MOXSM_SIGNALS");
    EXPECT_EQ(get.out, "on\n");
    EXPECT_NE(dump.out.find("on: 1:0(door_closed)\n"), std::string::npos) << dump.out;
    EXPECT_NE(unnamed.out.find(" control 2:7 on\n"), std::string::npos) << unnamed.out;
    std::vector<std::string> names;
    for (int n = 0; n < 2; ++n) {
        auto line = watch->Out().Next(10000);
        ASSERT_TRUE(line);
        std::map<std::string, std::string> obj;
        std::map<std::string, char> kinds;
        ASSERT_TRUE(ParseJsonObject(*line, obj, kinds)) << *line;
        names.push_back(obj["index"] + ":" + obj["bit"] + "=" + obj["name"]);
    }
    // A signal missing from the map is still reported, with a null name; the parser hands that
    // over as the text null.
    EXPECT_EQ(names, (std::vector<std::string>{"1:0=door_closed", "2:7=null"}));
    watch->Signal(SIGINT);
    EXPECT_EQ(watch->Wait(10000), 0);
    EXPECT_EQ(holder.Quit(), 0);
}

TEST(Moxsig, WriteAndReadTheDataArea) {
    Holder holder(2, 40);
    ASSERT_TRUE(holder.Ready());
    TempDir dir;
    EXPECT_EQ(RunMoxsig({"write", "2", "3", "01 ff 7e"}).status, 0);
    // Twenty bytes at offset 20 end exactly at 40, the size of the area, so this is the longest
    // write that fits there.
    EXPECT_EQ(
        RunMoxsig({"write", "2", "20", "--file", dir.File("bytes", "ABCDEFGHIJKLMNOPQRST")}).status,
        0);
    // Bytes 2 to 6: the zero before the three written bytes, the three at offsets 3 to 5, and the
    // zero after them.
    EXPECT_EQ(RunMoxsig({"read", "2", "2", "5"}).out, "00000002  00 01 ff 7e 00\n");
    Result all = RunMoxsig({"read", "2"});
    EXPECT_EQ(all.status, 0);
    // Forty bytes in rows of 16 make rows of 16, 16 and 8. The second row starts at 16, shown as
    // 00000010, and the file's first letter follows after four zero bytes.
    EXPECT_EQ(Lines(all.out), 3) << all.out;
    EXPECT_NE(all.out.find("00000010  00 00 00 00 41 42 43 44"), std::string::npos) << all.out;
    EXPECT_EQ(RunMoxsig({"read", "2", "20", "--raw"}).out, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(RunMoxsig({"read", "2", "40"}).out, "") << "an empty range at the end";
    EXPECT_EQ(holder.Quit(), 0);
}

// A recording as (time in us, wire, value) triples of the changes after time 0, from
// sigrok-cli's reading of the file: a real reader of value change dumps.
std::vector<std::string> SigrokTransitions(const std::string& vcd,
                                           const std::vector<std::string>& wires) {
    std::string channels;
    for (const std::string& w : wires) channels += (channels.empty() ? "" : ",") + w;
    const std::string cmd = "sigrok-cli -I vcd -i '" + vcd + "' -C " + channels + " -O csv 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    // The failure is returned as an entry, so the caller's comparison fails and shows the reason.
    if (!p) return {"popen failed"};
    std::vector<std::string> out, last, columns;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        // "; Channels (3/320): a, b, c": the columns in sigrok's order, not ours.
        const size_t list = l.find("): ");
        if (l.rfind("; Channels", 0) == 0 && list != std::string::npos) {
            // Skips the three characters "): " to reach the list of names. Blanks before a name
            // and the newline after the last one are cut off, so that the names match those in the
            // expected list.
            std::stringstream names(l.substr(list + 3));
            std::string name;
            while (std::getline(names >> std::ws, name, ','))
                columns.push_back(name.substr(0, name.find_last_not_of(" \n") + 1));
        }
        if (l.empty() || l[0] == ';' || l.rfind("META", 0) == 0 || l.rfind("logic", 0) == 0)
            continue;
        std::vector<std::string> values;
        std::stringstream cells(l);
        std::string v;
        while (std::getline(cells, v, ',')) values.push_back(v.substr(0, 1));
        // Each row is compared with the one before it, and a column that differs is a change. The
        // first row only sets the starting values. Rows that repeat the previous values add
        // nothing.
        if (!last.empty())
            for (size_t k = 0; k < columns.size() && k < values.size(); ++k)
                if (values[k] != last[k]) out.push_back(columns[k] + "=" + values[k]);
        last = values;
    }
    pclose(p);
    return out;
}

// Changes after time 0 by our own reader: "wire=value" in order, and their times.
std::vector<std::string> DumpTransitions(const std::string& vcd, std::vector<uint64_t>* times) {
    std::vector<std::string> out;
    std::map<std::string, std::string> ids;
    std::stringstream text(ReadAll(vcd));
    std::string line;
    uint64_t now = 0;
    bool body = false;
    while (std::getline(text, line)) {
        std::stringstream words(line);
        std::string w;
        words >> w;
        // A declaration gives type, size, identifier and name in this order. Later changes carry
        // only the short identifier, and ids leads back to the name.
        if (w == "$var") {
            std::string type, size, id, name;
            words >> type >> size >> id >> name;
            ids[id] = name;
        } else if (!w.empty() && w[0] == '#') {
            now = std::stoull(w.substr(1));
            // Values at time 0 are the starting state and not changes, so they are skipped until a
            // later time mark is read.
            body = now > 0;
        } else if (body && (w[0] == '0' || w[0] == '1') && ids.count(w.substr(1))) {
            // A change of a single wire is its value followed by its identifier: "1!" sets the
            // wire declared as "!" to 1. Vector changes begin with another letter and are passed
            // over.
            out.push_back(ids[w.substr(1)] + "=" + w.substr(0, 1));
            if (times) times->push_back(now);
        }
    }
    return out;
}

TEST(Moxsig, RecordWritesWhatHappenedAndReplayDoesItAgain) {
    // Checked before anything is started, so a machine without the tool skips the test and leaves
    // nothing running.
    if (system("command -v sigrok-cli >/dev/null") != 0) GTEST_SKIP() << "no sigrok-cli";
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    TempDir dir;
    const std::string map = dir.File("map.toml", kMap);
    const std::string first = dir.Path("first.vcd");
    Child record(MOXSIG_PATH,
                 {"record", "control", "--out", first, "--signals", map, "--period", "1000"});
    // The changes below may begin only now: a change made before the recording started would
    // belong to its starting state.
    ASSERT_TRUE(record.Err().Next(10000).value_or("").find("moxsig: recording") == 0);
    // A set, a pulse far shorter than the monitor's period, and the set undone.
    const auto t0 = Clock::now();
    EXPECT_EQ(RunMoxsig({"set", "2", "door_closed", "on", "--signals", map}).status, 0);
    // The pauses give the recording distinct gaps between changes, which the replay is later
    // measured against.
    usleep(200000);
    EXPECT_EQ(RunMoxsig({"pulse", "2", "0:3", "on", "--delay", "0", "--hold", "20"}).status, 0);
    usleep(200000);
    EXPECT_EQ(RunMoxsig({"set", "2", "2:7", "on"}).status, 0);
    usleep(100000);
    EXPECT_EQ(RunMoxsig({"set", "2", "door_closed", "off", "--signals", map}).status, 0);
    const int64_t tookMs = MsSince(t0);
    record.Signal(SIGTERM);
    EXPECT_EQ(record.Wait(10000), 0);

    // Signals in the map appear under their names, and 2:7, which has none, as s2_7. The pulse
    // gives two entries, one for each edge.
    const std::vector<std::string> want = {"door_closed=1", "spindle_ready=1", "spindle_ready=0",
                                           "s2_7=1", "door_closed=0"};
    std::vector<uint64_t> times;
    EXPECT_EQ(DumpTransitions(first, &times), want);
    EXPECT_EQ(SigrokTransitions(first, {"door_closed", "spindle_ready", "s2_7"}), want);
    ASSERT_EQ(times.size(), want.size());
    // The pulse held 20 ms: both of its edges seen, far apart (each is timed when the woken
    // monitor sees it, so a loaded machine can shorten it by the first wake-up's delay) and well
    // under the 1 s period; the whole sequence spans no more than it took to make it.
    EXPECT_GE(times[2] - times[1], 5000u);
    EXPECT_LT(times[2] - times[1], 500000u);
    EXPECT_LE((times[4] - times[0]) / 1000, static_cast<uint64_t>(tookMs));

    // Replayed into a fresh region of another memory type's name space, and recorded again.
    const std::string second = dir.Path("second.vcd");
    const std::string saved = moxsm_test::NamePrefix();
    // The added text makes a separate set of names for the processes started below, so the replay
    // does not reach the first helper's region.
    setenv("MOXSM_NAME_PREFIX", (saved + "replay_").c_str(), 1);
    // Serves only to hold a fresh region, since record and replay open one that is already held.
    Child holder2(MOXSIG_PATH, {"watch", "2", "--create", "--data-size", "8"});
    usleep(300000);
    Child record2(MOXSIG_PATH, {"record", "2", "--out", second, "--signals", map});
    ASSERT_TRUE(record2.Err().Next(10000).value_or("").find("moxsig: recording") == 0);
    // Returns when the replay is over, so the recording can be stopped right after it without
    // losing a change.
    Result replay = RunMoxsig({"replay", first, "2", "--signals", map});
    record2.Signal(SIGINT);
    const int record2Status = record2.Wait(10000);
    holder2.Signal(SIGINT);
    holder2.Wait(10000);
    setenv("MOXSM_NAME_PREFIX", saved.c_str(), 1);
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(record2Status, 0);
    std::vector<uint64_t> times2;
    EXPECT_EQ(DumpTransitions(second, &times2), want);
    ASSERT_EQ(times2.size(), want.size());
    // Gaps are compared and not absolute times, because the two recordings began at different
    // distances from their first change. Times are in microseconds, so 50000 allows 50 ms either
    // way.
    for (size_t k = 1; k < want.size(); ++k) {
        const int64_t gap = static_cast<int64_t>(times[k] - times[k - 1]);
        const int64_t gap2 = static_cast<int64_t>(times2[k] - times2[k - 1]);
        EXPECT_NEAR(gap2, gap, 50000) << "step " << k;  // generous: a shared machine
    }
    // A recording whose wires are not signals of the type is refused, nothing written.
    Result wrong = RunMoxsig({"replay", first, "2"});
    // Without the map the recorded wire names have no meaning for this type, so the replay is
    // refused as bad input.
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("wire 'spindle_ready' is not a signal of control"), std::string::npos)
        << wrong.err;
    EXPECT_EQ(holder.Quit(), 0);
}

TEST(Moxsig, ARecordingKilledMidwayIsReadableToItsLastChange) {
    Holder holder(2, 8);
    ASSERT_TRUE(holder.Ready());
    TempDir dir;
    const std::string path = dir.Path("cut.vcd");
    Child record(MOXSIG_PATH, {"record", "2", "--out", path, "--data", "8"});
    // Waits until the recording runs, so that all twenty signals set below count as changes after
    // time 0.
    ASSERT_TRUE(record.Err().Next(10000).value_or("").find("moxsig: recording") == 0);
    for (int b = 0; b < 20; ++b) ASSERT_EQ(holder.Ask("set 3 " + std::to_string(b) + " 1"), "ok");
    ASSERT_EQ(holder.Ask("write 0 42"), "ok");
    // Every change reaches the file as it happens: wait until all 20 are there, then kill.
    const auto start = Clock::now();
    while (DumpTransitions(path, nullptr).size() < 20 && MsSince(start) < 10000) usleep(10000);
    // SIGKILL cannot be caught, so the recorder gets no chance to write an ending; what the checks
    // read is what was in the file before.
    record.Signal(SIGKILL);
    record.Wait(10000);
    // Still 20: the write to the data area is recorded differently and is not counted as a change
    // of a wire.
    EXPECT_EQ(DumpTransitions(path, nullptr).size(), 20u);
    Result replay = RunMoxsig({"replay", path, "2"});
    EXPECT_EQ(replay.status, 0) << replay.err;
    // The converter is optional: where it is not installed, the replay above remains the check
    // that the file can be read.
    if (system("command -v vcd2fst >/dev/null") == 0) {
        const std::string convert =
            "vcd2fst '" + path + "' '" + dir.Path("cut.fst") + "' >/dev/null 2>&1";
        EXPECT_EQ(system(convert.c_str()), 0) << "GTKWave's converter reads the cut recording";
    }
    EXPECT_EQ(holder.Quit(), 0);
}
