// Tests of the module entry: the result of each loader notification, the two trace lines byte
// for byte (code page 949), and a registration that the framework refuses.
#include <dlfcn.h>
#include <iconv.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/common/fault.h"
#include "platform/platform.h"

// Drives the module entry with loader notifications and checks the return value, the traced text
// and the number of library objects. In the fixture tests Capture is installed as the trace sink,
// appends to g_trace under g_traceMutex, and Texts hands back a copy for comparison. Registration
// and library objects outlive a single call, so a test that attaches successfully also detaches
// before it ends. One test leaves the sink aside and forks a child that loads the built shared
// library, so that the entry runs from the library's own hooks.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);

namespace {

using moxsm::fault::Op;

// The two lines as the loader's trace must carry them, in code page 949.
const std::string kAttachLine =
    "MoxSharedMemory.DLL\xC0\xBB \xC3\xCA\xB1\xE2\xC8\xAD\xC7\xCF\xB0\xED "
    "\xC0\xD6\xBD\xC0\xB4\xCF\xB4\xD9.\n";
// Escapes keep these bytes the same whatever character set the compiler uses. A hex escape
// swallows following hex digits, so each run must end before a character such as a blank or a full
// stop.
const std::string kDetachLine =
    "MoxSharedMemory.DLL\xC0\xBB \xC1\xBE\xB7\xE1\xC7\xCF\xB0\xED "
    "\xC0\xD6\xBD\xC0\xB4\xCF\xB4\xD9.\n";

struct TraceLine {
    std::string file;
    std::string text;
};

// Guards g_trace. It is not recursive, so a block that holds it must not call Texts or the entry,
// whose trace comes back through Capture.
std::mutex g_traceMutex;
std::vector<TraceLine> g_trace;

void Capture(const char* file, int line, const char* text) {
    (void)line;
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_trace.push_back({file, text});
}

std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(g_traceMutex);
    std::vector<std::string> out;
    for (const TraceLine& t : g_trace) out.push_back(t.text);
    return out;
}

HINSTANCE FakeModule() { return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10000000)); }

class ModuleEntry : public testing::Test {
protected:
    void SetUp() override {
        moxsm::fault::Reset();
        {
            std::lock_guard<std::mutex> lock(g_traceMutex);
            g_trace.clear();
        }
        MoxSetTraceSink(Capture);
    }
    void TearDown() override {
        MoxSetTraceSink(nullptr);
        // A FailAlways rule has no count that runs out, so it is cleared here before other tests
        // register the module.
        moxsm::fault::Reset();
    }
};

std::string ToCp949(const std::string& utf8, bool* ok) {
    *ok = false;
    iconv_t cd = iconv_open("CP949", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string in = utf8;
    // Two bytes per input byte are enough, since a CP949 character takes at most two. The attach
    // text has 53 bytes in UTF-8, so 114 are reserved; 43 are written, outLeft ends at 71, and the
    // resize below trims to 43.
    std::string out(in.size() * 2 + 8, '\0');
    char* pin = &in[0];
    char* pout = &out[0];
    size_t inLeft = in.size();
    size_t outLeft = out.size();
    size_t r = iconv(cd, &pin, &inLeft, &pout, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return {};
    out.resize(out.size() - outLeft);
    *ok = true;
    return out;
}

TEST(ModuleTraceText, ExpectedBytesAreTheKoreanTextsInCodePage949) {
    bool ok1 = false;
    bool ok2 = false;
    std::string attach = ToCp949(u8"MoxSharedMemory.DLL을 초기화하고 있습니다.\n", &ok1);
    std::string detach = ToCp949(u8"MoxSharedMemory.DLL을 종료하고 있습니다.\n", &ok2);
    // Both flags are checked before the comparison because a failed conversion also returns an
    // empty string.
    if (!ok1 || !ok2) GTEST_SKIP() << "no CP949 converter on this machine";
    EXPECT_EQ(attach, kAttachLine);
    EXPECT_EQ(detach, kDetachLine);
}

TEST_F(ModuleEntry, AttachRegistersWritesTheAttachLineAndCreatesALibraryObject) {
    int before = MoxLibraryObjectCount();
    EXPECT_EQ(DllMain(FakeModule(), DLL_PROCESS_ATTACH, nullptr), 1);
    EXPECT_EQ(Texts(), std::vector<std::string>{kAttachLine});
    EXPECT_EQ(MoxLibraryObjectCount(), before + 1);
    {
        std::lock_guard<std::mutex> lock(g_traceMutex);
        EXPECT_EQ(g_trace.at(0).file, "dllmain");
    }

    EXPECT_EQ(DllMain(FakeModule(), DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{kAttachLine, kDetachLine}));
    // Terminating the record frees the library objects created over it.
    EXPECT_EQ(MoxLibraryObjectCount(), 0);
}

TEST_F(ModuleEntry, DetachWithoutAttachStillWritesItsLineAndReturnsOne) {
    EXPECT_EQ(DllMain(FakeModule(), DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_EQ(DllMain(FakeModule(), DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{kDetachLine, kDetachLine}));
    EXPECT_EQ(MoxLibraryObjectCount(), 0);
}

TEST_F(ModuleEntry, RefusedRegistrationFailsTheAttachAndCreatesNoLibraryObject) {
    int before = MoxLibraryObjectCount();
    // Fails just the first registration attempt from here on, which leaves the later attach in
    // this test free to succeed.
    moxsm::fault::FailNth(Op::RegisterModule, 1);
    EXPECT_EQ(DllMain(FakeModule(), DLL_PROCESS_ATTACH, nullptr), 0);
    EXPECT_EQ(MoxLibraryObjectCount(), before);
    // What the loader does after a refused attach.
    EXPECT_EQ(DllMain(FakeModule(), DLL_PROCESS_DETACH, nullptr), 1);
    // The refused attach has left its line too: the entry traces it whether or not the
    // registration succeeds.
    EXPECT_EQ(Texts(), (std::vector<std::string>{kAttachLine, kDetachLine}));
    EXPECT_EQ(MoxLibraryObjectCount(), 0);

    // The refusal was a single one: the next load registers again.
    EXPECT_EQ(DllMain(FakeModule(), DLL_PROCESS_ATTACH, nullptr), 1);
    EXPECT_EQ(MoxLibraryObjectCount(), 1);
    EXPECT_EQ(DllMain(FakeModule(), DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_EQ(MoxLibraryObjectCount(), 0);
}

TEST_F(ModuleEntry, TraceGoesToStandardErrorOnlyWhenAskedFor) {
    const char* old = getenv("MOXSM_TRACE");
    // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";

    setenv("MOXSM_TRACE", "1", 1);
    testing::internal::CaptureStderr();
    DllMain(FakeModule(), DLL_PROCESS_DETACH, nullptr);
    std::string on = testing::internal::GetCapturedStderr();

    setenv("MOXSM_TRACE", "0", 1);
    testing::internal::CaptureStderr();
    DllMain(FakeModule(), DLL_PROCESS_DETACH, nullptr);
    std::string off = testing::internal::GetCapturedStderr();

    if (old)
        setenv("MOXSM_TRACE", saved.c_str(), 1);
    else
        unsetenv("MOXSM_TRACE");

    // Stops the test on a short capture; otherwise the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(on.size(), kDetachLine.size());
    EXPECT_EQ(on.substr(on.size() - kDetachLine.size()), kDetachLine);
    EXPECT_EQ(off, "");
}

// The shared library's own load and unload hooks call the entry: with the trace on, loading and
// unloading it writes the attach line and then the detach line, once each.
TEST(ModuleLoadHook, LoadAndUnloadOfTheSharedLibraryWriteOneLineEach) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        setenv("MOXSM_TRACE", "1", 1);
        void* h = dlopen(MOXSM_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!h) _exit(3);
        if (write(2, "|loaded|", 8) != 8) _exit(4);
        dlclose(h);
        // Ends the child without running the test program's exit handlers or flushing output
        // buffers inherited from the parent.
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read loop would not see end of file after
    // the child exits.
    close(fds[1]);
    std::string err;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << err;

    size_t mark = err.find("|loaded|");
    ASSERT_NE(mark, std::string::npos) << err;
    std::string atLoad = err.substr(0, mark);
    std::string atUnload = err.substr(mark + 8);
    // Each line is "dllmain(<line>): " followed by the text.
    ASSERT_GE(atLoad.size(), kAttachLine.size()) << err;
    EXPECT_EQ(atLoad.compare(0, 8, "dllmain("), 0) << err;
    EXPECT_EQ(atLoad.substr(atLoad.size() - kAttachLine.size()), kAttachLine);
    // The first occurrence must also be the one at the very end, which rules out a second copy
    // earlier in the text.
    EXPECT_EQ(atLoad.find(kAttachLine), atLoad.size() - kAttachLine.size()) << "attach line twice";
    ASSERT_GE(atUnload.size(), kDetachLine.size()) << err;
    EXPECT_EQ(atUnload.compare(0, 8, "dllmain("), 0) << err;
    EXPECT_EQ(atUnload.substr(atUnload.size() - kDetachLine.size()), kDetachLine);
    EXPECT_EQ(atUnload.find(kDetachLine), atUnload.size() - kDetachLine.size()) << "detach twice";
}

// Thread notifications and unknown reasons: 1, no trace line, no change to the module's state.
class OtherReason : public ModuleEntry, public testing::WithParamInterface<DWORD> {};

TEST_P(OtherReason, ReturnsOneAndDoesNothing) {
    int before = MoxLibraryObjectCount();
    moxsm::fault::FailAlways(Op::RegisterModule);  // would make a registration attempt visible
    EXPECT_EQ(DllMain(FakeModule(), GetParam(), nullptr), 1);
    EXPECT_TRUE(Texts().empty());
    EXPECT_EQ(MoxLibraryObjectCount(), before);
}

// DLL_THREAD_ATTACH and DLL_THREAD_DETACH are 2 and 3, so 4 is the first value past the defined
// reasons. The last two are the largest value with a clear top bit and the one with all bits set.
INSTANTIATE_TEST_SUITE_P(Reasons, OtherReason,
                         testing::Values(DLL_THREAD_ATTACH, DLL_THREAD_DETACH, 4u, 99u, 0x7FFFFFFFu,
                                         0xFFFFFFFFu));

}  // namespace
