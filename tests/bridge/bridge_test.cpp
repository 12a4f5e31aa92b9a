// moxsig bridge end to end: a mosquitto of the test's own on 127.0.0.1 (a free port, a config in
// a temporary folder), two bridges whose regions have different name prefixes standing for two
// computers, and this test process holding both regions as the stations' applications would.
// With the Windows build at hand (tests/support/windows_station.h) station b is a Windows one:
// its bridge is moxsig.exe and its application windows_station.exe, both under Wine.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testbed/mqtt.h"
#include "tests/support/test_support.h"
#include "tests/support/windows_station.h"

namespace {

int CountOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using namespace moxsm_test;

// Station b runs on Windows when the suite is given the Windows build.
bool OnWindows(const std::string& side) { return side == "b" && WindowsStationWanted(); }

// One station's application: in this process, or windows_station.exe for a Windows station.
class Station {
public:
    Station(const std::string& prefix, size_t dataSize, bool windows = false) {
        if (windows)
            m_windows = std::make_unique<WindowsStation>(prefix, dataSize);
        else
            m_linux = std::make_unique<PrefixedStation>(prefix, dataSize);
    }
    bool Ok() const { return m_windows ? m_windows->Ok() : m_linux->Ok(); }
    bool Get(int s) const { return m_windows ? m_windows->Get(s) : m_linux->Get(s); }
    void Set(int s, bool on) { m_windows ? m_windows->Set(s, on) : m_linux->Set(s, on); }
    uint64_t Word(int j) const { return m_windows ? m_windows->Word(j) : m_linux->Word(j); }
    void WriteData(const std::vector<uint8_t>& bytes) {
        if (m_windows)
            m_windows->Write(bytes.data(), bytes.size());
        else
            memcpy(m_linux->Data(), bytes.data(), bytes.size());
    }
    bool DataIs(const std::vector<uint8_t>& bytes) const {
        if (m_windows) return m_windows->Read(bytes.size()) == bytes;
        return memcmp(m_linux->Data(), bytes.data(), bytes.size()) == 0;
    }

private:
    std::unique_ptr<PrefixedStation> m_linux;
    std::unique_ptr<WindowsStation> m_windows;
};

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_mosquitto = FindProgram("mosquitto");
        m_sub = FindProgram("mosquitto_sub");
        m_pub = FindProgram("mosquitto_pub");
        if (m_mosquitto.empty() || m_sub.empty() || m_pub.empty())
            GTEST_SKIP() << "mosquitto and its clients are not installed (scripts/test-all.sh "
                            "installs them)";
        char dir[] = "/tmp/moxsig-bridge-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_port = FreePort();
        m_topic = "t" + std::to_string(getpid());
    }
    void TearDown() override {
        m_bridges.clear();
        m_broker.reset();
        if (!m_dir.empty()) {
            std::string cmd = "rm -rf '" + m_dir + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_dir;
        }
    }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_port); }
    static std::string Prefix(const std::string& side) {
        return moxsm_test::NamePrefix() + side + "_";
    }

    void StartBroker(const std::string& extra = "allow_anonymous true\n") {
        if (!m_broker) m_broker = std::make_unique<MqttBroker>(m_mosquitto, m_dir, m_port);
        ASSERT_TRUE(m_broker->Start(extra)) << "mosquitto did not start:\n"
                                            << ReadFile(m_broker->Log());
    }

    // A broker that wants user "station" with kPassword. mosquitto_passwd reads the password
    // twice from its input when that is not a terminal; it is never on a command line.
    void StartPasswordBroker(const char* password) {
        const std::string input = Path("passwd.in"), file = Path("passwords");
        std::ofstream(input) << password << "\n" << password << "\n";
        Process make({FindProgram("mosquitto_passwd"), "-c", file, "station"}, {},
                     Path("passwd.out"), Path("passwd.err"), input);
        ASSERT_EQ(make.Wait(5000), 0) << ReadFile(Path("passwd.err"));
        unlink(input.c_str());
        StartBroker("allow_anonymous false\npassword_file " + file + "\n");
    }

    // A test CA, a server certificate for 127.0.0.1 and a client certificate, made with openssl;
    // false when openssl is missing.
    bool MakeCertificates() {
        const std::string openssl = FindProgram("openssl");
        if (openssl.empty()) return false;
        std::ofstream(Path("san.ext")) << "subjectAltName=IP:127.0.0.1\n";
        const std::vector<std::vector<std::string>> steps = {
            {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("ca.key"),
             "-out", Path("ca.pem"), "-days", "2", "-subj", "/CN=moxsig test CA"},
            {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("server.key"), "-out",
             Path("server.csr"), "-subj", "/CN=127.0.0.1"},
            {openssl, "x509", "-req", "-in", Path("server.csr"), "-CA", Path("ca.pem"), "-CAkey",
             Path("ca.key"), "-CAcreateserial", "-out", Path("server.pem"), "-days", "2",
             "-extfile", Path("san.ext")},
            {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("client.key"), "-out",
             Path("client.csr"), "-subj", "/CN=station"},
            {openssl, "x509", "-req", "-in", Path("client.csr"), "-CA", Path("ca.pem"), "-CAkey",
             Path("ca.key"), "-CAcreateserial", "-out", Path("client.pem"), "-days", "2"}};
        for (const auto& step : steps) {
            Process p(step, {}, Path("openssl.out"), Path("openssl.err"));
            if (p.Wait(20000) != 0) {
                ADD_FAILURE() << ReadFile(Path("openssl.err"));
                return false;
            }
        }
        return true;
    }

    // The station application and moxsig of `side` (on Windows: under Wine, with its paths on
    // Wine's Z: drive).
    Station MakeStation(const std::string& side, size_t dataSize) {
        return Station(Prefix(side), dataSize, OnWindows(side));
    }
    static std::vector<std::string> Moxsig(const std::string& side, std::vector<std::string> args) {
        std::vector<std::string> command{MOXSIG_PATH};
        if (OnWindows(side)) command = WindowsMoxsig();
        for (const std::string& a : args) command.push_back(OnWindows(side) ? WindowsPath(a) : a);
        return command;
    }
    // How a bridge is stopped: SIGTERM on Linux; Ctrl-C on Windows, which Wine makes of SIGINT
    // (a SIGTERM ends a Wine process at once, as no Windows stop request does).
    static int StopSignal(const std::string& side) { return OnWindows(side) ? SIGINT : SIGTERM; }

    // A bridge of the control region of `side`; its stderr goes to <side>.log.
    Process& StartBridge(const std::string& side, std::vector<std::string> extra = {},
                         std::vector<std::string> env = {}) {
        std::vector<std::string> args{"bridge", "control", "--topic", m_topic};
        // The tests' defaults, unless extra gives its own.
        const std::vector<std::pair<std::string, std::string>> defaults = {
            {"--period", "5"}, {"--backoff-max", "400"}, {"--client-id", "bridge-" + side}};
        for (const auto& [option, value] : defaults)
            if (std::find(extra.begin(), extra.end(), option) == extra.end())
                args.insert(args.end(), {option, value});
        if (std::find(extra.begin(), extra.end(), "--broker") == extra.end())
            args.insert(args.end(), {"--broker", Url()});
        args.insert(args.end(), extra.begin(), extra.end());
        args = Moxsig(side, args);
        env.push_back("MOXSM_NAME_PREFIX=" + Prefix(side));
        env.push_back("XDG_STATE_HOME=" + StateHome(side));
        m_bridges.push_back(
            std::make_unique<Process>(args, env, Path(side + ".out"), Path(side + ".log")));
        return *m_bridges.back();
    }
    std::string Log(const std::string& side) const { return ReadFile(Path(side + ".log")); }
    // Each side's state folder is $XDG_STATE_HOME/moxsig: in the test's folder, kept over the
    // restarts of that side's bridge.
    std::string StateHome(const std::string& side) const { return Path("state-" + side); }
    bool WaitSynced(const std::string& side, int count = 1) {
        // A Windows bridge starts under Wine first.
        return WaitFor([&] { return CountOf(Log(side), "resynchronised") >= count; },
                       OnWindows(side) ? 60000 : 10000);
    }

    // The retained value of a topic as a plain MQTT client reads it ("" when none in time).
    std::string Retained(const std::string& topic) {
        const std::string out = Path("sub.out");
        unlink(out.c_str());
        Process sub({m_sub, "-h", "127.0.0.1", "-p", std::to_string(m_port), "-t", topic, "-C", "1",
                     "-W", "2"},
                    {}, out, Path("sub.err"));
        sub.Wait(5000);
        std::string v = ReadFile(out);
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    void PlainPublish(const std::string& topic, const std::string& payload) {
        Process pub({m_pub, "-h", "127.0.0.1", "-p", std::to_string(m_port), "-t", topic, "-m",
                     payload, "-r", "-q", "1"},
                    {}, Path("pub.out"), Path("pub.err"));
        ASSERT_EQ(pub.Wait(5000), 0) << ReadFile(Path("pub.err"));
    }

    static bool SameSignals(const Station& a, const Station& b) {
        for (int j = 0; j < 5; ++j)
            if (a.Word(j) != b.Word(j)) return false;
        return true;
    }

    std::string m_mosquitto, m_sub, m_pub, m_dir, m_topic;
    int m_port = 0;
    std::unique_ptr<MqttBroker> m_broker;
    std::vector<std::unique_ptr<Process>> m_bridges;
};

TEST_F(BridgeTest, ChangesCrossBothWaysOnceAndPlainClientsReadAndSetThem) {
    StartBroker();
    Station a = MakeStation("a", 0), b = MakeStation("b", 0);
    ASSERT_TRUE(a.Ok() && b.Ok());
    StartBridge("a");
    StartBridge("b", {"--json"});
    ASSERT_TRUE(WaitSynced("a") && WaitSynced("b")) << Log("a") << Log("b");

    a.Set(69, true);  // 1:5
    EXPECT_TRUE(WaitFor([&] { return b.Get(69); }, 5000)) << "A to B";
    b.Set(2 * 64 + 7, true);
    EXPECT_TRUE(WaitFor([&] { return a.Get(2 * 64 + 7); }, 5000)) << "B to A";
    b.Set(69, false);
    EXPECT_TRUE(WaitFor([&] { return !a.Get(69); }, 5000)) << "off, B to A";

    // The layout any MQTT client sees, and a plain client's set reaching both regions.
    EXPECT_EQ(Retained(m_topic + "/control/2/7"), "1");
    EXPECT_EQ(Retained(m_topic + "/control/1/5"), "0");
    EXPECT_EQ(Retained(m_topic + "/control/bridge/bridge-a/online"), "1");
    PlainPublish(m_topic + "/control/4/63", "1");
    EXPECT_TRUE(WaitFor([&] { return a.Get(319) && b.Get(319); }, 5000)) << "plain client";

    // No echo: one change in A is one message on its topic, not sent back by B or A.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Process watch({m_sub, "-h", "127.0.0.1", "-p", std::to_string(m_port), "-t",
                   m_topic + "/control/3/9", "-v"},
                  {}, Path("watch.out"), Path("watch.err"));
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(Path("watch.out")).empty(); }, 5000));  // retained 0
    a.Set(3 * 64 + 9, true);
    ASSERT_TRUE(WaitFor([&] { return b.Get(3 * 64 + 9); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    watch.Kill(SIGTERM);
    EXPECT_EQ(ReadFile(Path("watch.out")),
              m_topic + "/control/3/9 0\n" + m_topic + "/control/3/9 1\n");

    // --json: one object per line, with the event named.
    const std::string json = Log("b");
    EXPECT_NE(json.find("{\"time\":\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"event\":\"connect\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"event\":\"resync\""), std::string::npos) << json;
}

// Both sides toggle signals in bursts, on words of their own and on a shared one; with
// brokerRestart the broker is killed mid-burst and started again while the bursts go on.
class BridgeBurstTest : public BridgeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BridgeBurstTest, BothSidesEndEqualWithEveryLastWrite) {
    const bool brokerRestart = GetParam();
    StartBroker();
    Station a = MakeStation("a", 0), b = MakeStation("b", 0);
    ASSERT_TRUE(a.Ok() && b.Ok());
    StartBridge("a");
    StartBridge("b");
    ASSERT_TRUE(WaitSynced("a") && WaitSynced("b")) << Log("a") << Log("b");

    // A alone writes words 0 and 1, B alone words 3 and 4; both write word 2.
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    std::vector<int> last(320, -1);
    auto burst = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const bool onA = rng() % 2;
            const int word = onA ? static_cast<int>(rng() % 3) : 2 + static_cast<int>(rng() % 3);
            const int s = word * 64 + static_cast<int>(rng() % 64);
            const bool on = rng() % 2;
            (onA ? a : b).Set(s, on);
            if (word != 2) last[s] = on;
            if (rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (int round = 0; round < 10; ++round) {
        burst(200);
        if (brokerRestart && round == 8) {
            m_broker->Kill();
            burst(300);  // made while both are disconnected
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            burst(300);
            StartBroker();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    }
    const bool equal = WaitFor([&] { return SameSignals(a, b); }, 20000);
    ASSERT_TRUE(equal) << Log("a") << Log("b");
    for (int s = 0; s < 320; ++s) {
        if (last[s] >= 0) {
            EXPECT_EQ(a.Get(s), last[s] == 1) << "signal " << s;
        }
    }
    if (brokerRestart) {
        for (const char* side : {"a", "b"}) {
            const std::string log = Log(side);
            EXPECT_GE(CountOf(log, "disconnected from"), 1) << log;
            EXPECT_GE(CountOf(log, "connected to"), 2) << log;
            EXPECT_GE(CountOf(log, "resynchronised"), 2) << log;
            EXPECT_NE(log.find("; retrying in "), std::string::npos) << "each retry and its delay";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Broker, BridgeBurstTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "KilledAndRestarted" : "Steady");
                         });

TEST_F(BridgeTest, AKilledBridgeShowsOfflineAndAStoppedOneSaysSo) {
    StartBroker();
    Station a = MakeStation("a", 0), b = MakeStation("b", 0);
    ASSERT_TRUE(a.Ok() && b.Ok());
    Process& pa = StartBridge("a");
    Process& pb = StartBridge("b");
    ASSERT_TRUE(WaitSynced("a") && WaitSynced("b"));
    const std::string online = m_topic + "/control/bridge/bridge-a/online";
    ASSERT_EQ(Retained(online), "1");
    pa.Kill(SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return Retained(online) == "0"; }, 8000)) << "the will";

    pb.Signal(StopSignal("b"));
    EXPECT_EQ(pb.Wait(5000), 0) << Log("b");
    EXPECT_EQ(Retained(m_topic + "/control/bridge/bridge-b/online"), "0");
    EXPECT_NE(Log("b").find("stopping"), std::string::npos) << Log("b");
}

TEST_F(BridgeTest, DataAreaArrivesWholeBothWays) {
    StartBroker();
    // Under Wine a region's openers (the bridge) learn its size in whole pages only, and the
    // bridge mirrors only between data areas of one size: a size that fills its last page.
    const size_t size = OnWindows("b") ? 25 * 4096 - 80 : 100000;
    Station a = MakeStation("a", size), b = MakeStation("b", size);
    ASSERT_TRUE(a.Ok() && b.Ok());
    StartBridge("a", {"--data"});
    StartBridge("b", {"--data"});
    ASSERT_TRUE(WaitSynced("a") && WaitSynced("b"));
    std::mt19937 rng(42);
    std::vector<uint8_t> pattern(size);
    for (uint8_t& x : pattern) x = static_cast<uint8_t>(rng());
    a.WriteData(pattern);
    EXPECT_TRUE(WaitFor([&] { return b.DataIs(pattern); }, 5000));
    for (uint8_t& x : pattern) x = static_cast<uint8_t>(rng());
    b.WriteData(pattern);
    EXPECT_TRUE(WaitFor([&] { return a.DataIs(pattern); }, 5000));
}

// Bad input and refusals: one line on stderr, a documented exit status, and never the password.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // after "moxsig bridge control --topic T"
    bool passwordBroker;            // the broker wants user "station" with kPassword
                                    // (URL without a broker: a listener that never answers
                                    // when status is 3 and says names a time-out)
    const char* password;           // into the password file, when the args name it
    int status;
    const char* says;
};
const char kPassword[] = "s3cret-Pw";
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class BridgeErrorTest : public BridgeTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(BridgeErrorTest, OneClearLineAndItsStatus) {
    const ErrorCase& c = GetParam();
    // Cases of the state folder and the time-out's words, written for a Linux station.
    const std::string name = c.name;
    if (OnWindows("b") && (name == "NobodyListens" || name == "StateFolderUnusable"))
        GTEST_SKIP() << "with a Linux station only";
    Station b = MakeStation("b", 0);
    ASSERT_TRUE(b.Ok());
    if (c.passwordBroker) {
        StartPasswordBroker(kPassword);
    } else if (c.status != 2 && c.status != 3) {
        StartBroker();
    }
    int silent = -1;  // accepts connections (the kernel's backlog) and never answers
    if (std::string(c.says).find("time-out") != std::string::npos) {
        silent = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(silent, 4), 0);
    }
    std::ofstream(Path("pw")) << (c.password ? c.password : "") << "\n";
    chmod(Path("pw").c_str(), 0600);
    std::vector<std::string> args{"bridge", "control", "--topic", m_topic};
    for (std::string arg : c.args) {
        if (arg == "URL") arg = Url();
        if (arg == "PWFILE") arg = Path("pw");
        args.push_back(arg);
    }
    Process p(Moxsig("b", args),
              {"MOXSM_NAME_PREFIX=" + Prefix("b"), "XDG_STATE_HOME=" + StateHome("b")},
              Path("e.out"), Path("e.log"));
    const int status = p.Wait(OnWindows("b") ? 60000 : 15000);
    const std::string err = ReadFile(Path("e.log"));
    EXPECT_EQ(status, c.status) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
    EXPECT_EQ(err.find("wrong-one"), std::string::npos) << err;
    if (silent >= 0) close(silent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeErrorTest,
    ::testing::Values(
        ErrorCase{
            "BadScheme", {"--broker", "http://127.0.0.1"}, false, nullptr, 2, "bad broker URL"},
        ErrorCase{
            "BadPort", {"--broker", "mqtt://127.0.0.1:70000"}, false, nullptr, 2, "bad broker URL"},
        ErrorCase{"NoHost", {"--broker", "mqtt://:1883"}, false, nullptr, 2, "bad broker URL"},
        ErrorCase{"CredentialsInUrl",
                  {"--broker", "mqtt://u:wrong-one@127.0.0.1"},
                  false,
                  nullptr,
                  2,
                  "must not carry credentials"},
        ErrorCase{"PasswordOnCommandLine",
                  {"--broker", "URL", "--password", "wrong-one"},
                  false,
                  nullptr,
                  2,
                  "never taken from the command line"},
        ErrorCase{
            "MissingPasswordFile",
            {"--broker", "URL", "--username", "station", "--password-file", "/nonexistent/pw"},
            false,
            nullptr,
            2,
            "cannot read the password file"},
        ErrorCase{"NobodyListens",
                  {"--broker", "URL"},
                  false,
                  nullptr,
                  3,
                  "refused: nothing listens on that port"},
        ErrorCase{"SilentBroker", {"--broker", "URL"}, false, nullptr, 3, "time-out"},
        ErrorCase{"StateFolderUnusable",
                  {"--broker", "URL", "--state-dir", "/proc/self/moxsig-state"},
                  false,
                  nullptr,
                  1,
                  "cannot use the state folder /proc/self/moxsig-state"},
        ErrorCase{"WrongPassword",
                  {"--broker", "URL", "--username", "station", "--password-file", "PWFILE"},
                  true,
                  "wrong-one",
                  4,
                  "refused the credentials"},
        ErrorCase{"NoPassword", {"--broker", "URL"}, true, nullptr, 4, "refused the credentials"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// TLS with a client certificate: the right CA and certificate connect; another CA, or no client
// certificate, is no connection (status 3) in one line.
TEST_F(BridgeTest, TlsNeedsTheRightAuthorityAndCertificate) {
    if (!MakeCertificates()) GTEST_SKIP() << "openssl is not installed";
    StartBroker("allow_anonymous true\ncafile " + Path("ca.pem") + "\ncertfile " +
                Path("server.pem") + "\nkeyfile " + Path("server.key") +
                "\nrequire_certificate true\n");
    Station a = MakeStation("a", 0), b = MakeStation("b", 0);
    ASSERT_TRUE(a.Ok() && b.Ok());
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(m_port);
    const std::vector<std::string> tls{
        "--broker",         url,     "--cafile",        Path("ca.pem"), "--cert",
        Path("client.pem"), "--key", Path("client.key")};
    StartBridge("a", tls);
    StartBridge("b", tls);
    ASSERT_TRUE(WaitSynced("a") && WaitSynced("b")) << Log("a") << Log("b");
    a.Set(33, true);
    EXPECT_TRUE(WaitFor([&] { return b.Get(33); }, 5000));

    const std::vector<std::vector<std::string>> refused = {
        {"--broker", url, "--cafile", Path("server.pem"), "--cert", Path("client.pem"), "--key",
         Path("client.key")},
        {"--broker", url, "--cafile", Path("ca.pem")}};
    // Refused from station b, the Windows one when there is one.
    for (const auto& opts : refused) {
        std::vector<std::string> args{"bridge", "control", "--topic", m_topic};
        args.insert(args.end(), opts.begin(), opts.end());
        unlink(Path("e.log").c_str());
        Process p(Moxsig("b", args),
                  {"MOXSM_NAME_PREFIX=" + Prefix("b"), "XDG_STATE_HOME=" + StateHome("b")},
                  Path("e.out"), Path("e.log"));
        EXPECT_EQ(p.Wait(OnWindows("b") ? 60000 : 15000), 3) << ReadFile(Path("e.log"));
        EXPECT_EQ(CountOf(ReadFile(Path("e.log")), "\n"), 1) << ReadFile(Path("e.log"));
        EXPECT_NE(ReadFile(Path("e.log")).find("cannot connect to mqtts://"), std::string::npos);
        EXPECT_NE(ReadFile(Path("e.log")).find("TLS"), std::string::npos)
            << ReadFile(Path("e.log"));
    }
}

// The right password, from the file and from the environment, is taken and never logged.
TEST_F(BridgeTest, RightPasswordFromFileOrEnvironmentConnects) {
    StartPasswordBroker(kPassword);
    Station a = MakeStation("a", 0), b = MakeStation("b", 0);
    ASSERT_TRUE(a.Ok() && b.Ok());
    std::ofstream(Path("pw")) << kPassword << "\n";
    StartBridge("a", {"--username", "station", "--password-file", Path("pw")});
    StartBridge("b", {"--username", "station"}, {std::string("MOXSIG_MQTT_PASSWORD=") + kPassword});
    ASSERT_TRUE(WaitSynced("a") && WaitSynced("b")) << Log("a") << Log("b");
    a.Set(10, true);
    EXPECT_TRUE(WaitFor([&] { return b.Get(10); }, 5000));
    EXPECT_EQ(Log("a").find(kPassword), std::string::npos);
    EXPECT_EQ(Log("b").find(kPassword), std::string::npos);
}

// The state file beside each bridge: restarted with it, a station's changes made while its bridge
// was down are published, and changes on both sides go to the later; without it (or with it
// damaged) the bridge says so and takes the broker's values, as at a first start.
enum class SavedFile { Kept, Damaged, Removed };
class BridgeRestartTest : public BridgeTest, public ::testing::WithParamInterface<SavedFile> {
protected:
    std::string StateFile(const std::string& side) {
        const std::string dir = StateHome(side) + "/moxsig";
        std::string found;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() > 6 && name.compare(name.size() - 6, 6, ".state") == 0)
                    found = dir + "/" + name;
            }
            closedir(d);
        }
        return found;
    }
};

TEST_P(BridgeRestartTest, ChangesMadeWhileItsBridgeWasDown) {
    // Written for two Linux stations (their regions, state folders and clocks in this
    // process's reach); a Windows station is tried by the cases above.
    if (OnWindows("b")) GTEST_SKIP() << "with Linux stations only";
    const SavedFile file = GetParam();
    StartBroker();
    const size_t size = 256;
    Station a(Prefix("a"), size), b(Prefix("b"), size);
    ASSERT_TRUE(a.Ok() && b.Ok());
    Process& pa = StartBridge("a", {"--data"});
    StartBridge("b", {"--data"});
    ASSERT_TRUE(WaitSynced("a") && WaitSynced("b")) << Log("a") << Log("b");
    a.Set(10, true);
    ASSERT_TRUE(WaitFor([&] { return b.Get(10); }, 5000));
    // A's base takes 0:10 when A sees its own message come back from the broker, which a slow
    // machine (a sanitizer) may deliver after B's copy: give it that long before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    pa.Signal(SIGTERM);
    ASSERT_EQ(pa.Wait(5000), 0) << Log("a");
    const std::string saved = StateFile("a");
    ASSERT_FALSE(saved.empty()) << "no state file under " << StateHome("a");

    // While A's bridge is down: A's station sets 0:20, turns 0:10 off and writes its data
    // area; B's station sets 0:30 and sets then clears 0:40, which A's station sets.
    a.Set(20, true);
    a.Set(10, false);
    std::vector<uint8_t> pattern(size);
    for (size_t i = 0; i < size; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    a.WriteData(pattern);
    b.Set(30, true);
    b.Set(40, true);
    ASSERT_TRUE(WaitFor([&] { return Retained(m_topic + "/control/0/40") == "1"; }, 5000));
    b.Set(40, false);
    ASSERT_TRUE(WaitFor([&] { return Retained(m_topic + "/control/0/40") == "0"; }, 5000));
    a.Set(40, true);
    if (file == SavedFile::Damaged) {
        std::string text = ReadFile(saved);
        text[text.size() / 2] ^= 1;
        std::ofstream(saved, std::ios::trunc) << text;
    }
    if (file == SavedFile::Removed) unlink(saved.c_str());

    StartBridge("a", {"--data"});
    ASSERT_TRUE(WaitSynced("a", 2)) << Log("a");
    EXPECT_TRUE(WaitFor([&] { return a.Get(30); }, 5000)) << "B's change reaches A";
    const std::string log = Log("a");
    if (file == SavedFile::Kept) {
        EXPECT_TRUE(WaitFor([&] { return b.Get(20) && !b.Get(10) && b.Get(40); }, 5000))
            << "A's changes survive its bridge's restart\n"
            << log;
        EXPECT_TRUE(WaitFor([&] { return b.DataIs(pattern); }, 5000));
        EXPECT_NE(log.find("changed here while the bridge was down: 0:10 0:20"), std::string::npos)
            << log;
        EXPECT_NE(log.find("changed on both sides, ours later: 0:40"), std::string::npos) << log;
        // Kept either as a change made here or, when B's bridge republished its own data
        // area after A's base was saved (a slow machine), as the later of two changes.
        EXPECT_TRUE(
            log.find("data area: changed here while the bridge was down") != std::string::npos ||
            log.find("data area: changed on both sides, ours was later") != std::string::npos)
            << log;
    } else {
        // Today's rule: what the broker retains wins, and the log says why.
        EXPECT_TRUE(WaitFor([&] { return a.Get(10) && !a.Get(20) && !a.Get(40); }, 5000)) << log;
        EXPECT_NE(log.find(file == SavedFile::Damaged ? "is unreadable" : "no saved state in"),
                  std::string::npos)
            << log;
    }
    EXPECT_TRUE(WaitFor([&] { return SameSignals(a, b); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(StateFile, BridgeRestartTest,
                         ::testing::Values(SavedFile::Kept, SavedFile::Damaged, SavedFile::Removed),
                         [](const ::testing::TestParamInfo<SavedFile>& info) {
                             return std::string(info.param == SavedFile::Kept      ? "Kept"
                                                : info.param == SavedFile::Damaged ? "Damaged"
                                                                                   : "Removed");
                         });

// A's clock three days ahead, B's three days behind: one change is one message whatever the
// clocks say, and a change made after a bridge has seen another wins over it, both ways.
TEST_F(BridgeTest, ClocksDaysApartNeitherLoopNorLoseChanges) {
    // Written for two Linux stations (their regions, state folders and clocks in this
    // process's reach); a Windows station is tried by the cases above.
    if (OnWindows("b")) GTEST_SKIP() << "with Linux stations only";
    StartBroker();
    Station a(Prefix("a"), 0), b(Prefix("b"), 0);
    ASSERT_TRUE(a.Ok() && b.Ok());
    auto shifted = [](int days) {
        return std::vector<std::string>{
            std::string("LD_PRELOAD=") + MOXSIG_CLOCK_SHIFT_PATH,
            "MOXSIG_TEST_CLOCK_SHIFT_S=" + std::to_string(days * 86400),
            // An address-sanitized moxsig would refuse a preload ahead of its runtime; the
            // shim only wraps the clock and allocates nothing.
            "ASAN_OPTIONS=" + std::string(getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "") +
                ":verify_asan_link_order=0"};
    };
    StartBridge("a", {}, shifted(3));
    StartBridge("b", {}, shifted(-3));
    ASSERT_TRUE(WaitSynced("a") && WaitSynced("b")) << Log("a") << Log("b");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first resyncs settle

    Process watch({m_sub, "-h", "127.0.0.1", "-p", std::to_string(m_port), "-t",
                   m_topic + "/control/2/2", "-v"},
                  {}, Path("watch.out"), Path("watch.err"));
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(Path("watch.out")).empty(); }, 5000));
    const std::string line = m_topic + "/control/2/2 ";
    a.Set(130, true);
    ASSERT_TRUE(WaitFor([&] { return b.Get(130); }, 5000)) << "A to B";
    b.Set(130, false);  // after B has seen A's change, whose stamp is six days ahead of B's clock
    ASSERT_TRUE(WaitFor([&] { return !a.Get(130); }, 5000))
        << "B's later change wins\n"
        << Log("a") << Log("b") << ReadFile(Path("watch.out"));
    a.Set(130, true);
    ASSERT_TRUE(WaitFor([&] { return b.Get(130); }, 5000)) << "and A's after it";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    watch.Kill(SIGTERM);
    EXPECT_EQ(ReadFile(Path("watch.out")),
              line + "0\n" + line + "1\n" + line + "0\n" + line + "1\n")
        << "one message per change, then quiet";
    EXPECT_TRUE(a.Get(130) && b.Get(130));
}

// Two bridges given one client id (cloned computers): each says the other took its session over
// and backs off, instead of throwing each other off the broker in a loop.
TEST_F(BridgeTest, TwoBridgesWithOneIdSayItAndBackOff) {
    // Written for two Linux stations (their regions, state folders and clocks in this
    // process's reach); a Windows station is tried by the cases above.
    if (OnWindows("b")) GTEST_SKIP() << "with Linux stations only";
    StartBroker();
    Station a(Prefix("a"), 0), b(Prefix("b"), 0);
    ASSERT_TRUE(a.Ok() && b.Ok());
    StartBridge("a", {"--client-id", "cloned", "--backoff-max", "3000"});
    ASSERT_TRUE(WaitSynced("a")) << Log("a");
    StartBridge("b", {"--client-id", "cloned", "--backoff-max", "3000"});
    ASSERT_TRUE(WaitSynced("b")) << Log("b");
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    const std::string both = Log("a") + Log("b");
    EXPECT_NE(both.find("session taken over: another client connected with the client id cloned"),
              std::string::npos)
        << both;
    // Each take-over is a disconnect line, a connect line and a resync line; backing off for
    // about 3 s, a few in 6 s.
    EXPECT_LE(CountOf(both, "\n"), 16) << both;
}

// --json is JSON lines and nothing else, the note of a created region included. A malformed
// retained message is reported once: on a signal topic the bridge's value replaces it; on
// another topic of its layout it stays, unless --clear-bad-retained removes it.
TEST_F(BridgeTest, JsonLinesOnlyAndBadRetainedMessagesReportedReplacedOrRemoved) {
    // Written for two Linux stations (their regions, state folders and clocks in this
    // process's reach); a Windows station is tried by the cases above.
    if (OnWindows("b")) GTEST_SKIP() << "with Linux stations only";
    StartBroker();
    PlainPublish(m_topic + "/control/0/1", "on");
    PlainPublish(m_topic + "/control/07/99", "1");
    Station b(Prefix("b"), 0);
    ASSERT_TRUE(b.Ok());
    // A's region is created by the bridge: no station holds it.
    StartBridge("a", {"--json", "--create", "--data-size", "0"});
    ASSERT_TRUE(WaitSynced("a")) << Log("a");
    EXPECT_TRUE(WaitFor([&] { return Retained(m_topic + "/control/0/1") == "0"; }, 5000));
    EXPECT_EQ(Retained(m_topic + "/control/07/99"), "1") << "kept without --clear-bad-retained";
    std::stringstream lines(Log("a"));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        EXPECT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << line;
    }
    EXPECT_GE(n, 5) << "a note, two bad messages, the connect and the resync\n" << Log("a");
    EXPECT_NE(Log("a").find("\"event\":\"note\""), std::string::npos) << Log("a");
    EXPECT_EQ(CountOf(Log("a"), "the payload is not 1 or 0: this bridge's value replaces it"), 1)
        << Log("a");
    EXPECT_EQ(CountOf(Log("a"), "not a signal topic"), 1) << Log("a");
    EXPECT_NE(Log("a").find("--clear-bad-retained removes it"), std::string::npos) << Log("a");

    StartBridge("b", {"--clear-bad-retained"});
    ASSERT_TRUE(WaitSynced("b")) << Log("b");
    EXPECT_TRUE(WaitFor([&] { return Retained(m_topic + "/control/07/99").empty(); }, 5000))
        << Log("b");
    EXPECT_NE(Log("b").find("removed from the broker"), std::string::npos) << Log("b");
}

// A flood of malformed messages is a few lines with a count, not a line each.
TEST_F(BridgeTest, AFloodOfBadMessagesIsSummarised) {
    StartBroker();
    Station a(Prefix("a"), 0);
    ASSERT_TRUE(a.Ok());
    Process& pa = StartBridge("a");
    ASSERT_TRUE(WaitSynced("a")) << Log("a");
    {
        std::ofstream flood(Path("flood.txt"));
        for (int i = 0; i < 100000; ++i) flood << "x" << i % 10 << "\n";
    }
    Process pub({m_pub, "-h", "127.0.0.1", "-p", std::to_string(m_port), "-t",
                 m_topic + "/control/1/1", "-q", "1", "-l"},
                {}, Path("pub.out"), Path("pub.err"), Path("flood.txt"));
    ASSERT_EQ(pub.Wait(60000), 0) << ReadFile(Path("pub.err"));
    a.Set(3, true);  // the bridge has read past the flood once this change is at the broker
    ASSERT_TRUE(WaitFor([&] { return Retained(m_topic + "/control/0/3") == "1"; }, 30000));
    pa.Signal(SIGTERM);
    ASSERT_EQ(pa.Wait(5000), 0);
    const std::string log = Log("a");
    EXPECT_LE(CountOf(log, "the payload is not 1 or 0"), 6) << log.substr(0, 3000);
    EXPECT_NE(log.find(" more in the last "), std::string::npos) << log.substr(0, 3000);
}

// The service units: systemd-analyze accepts them (with the built moxsig in place of the
// installed one), and the command line the bridge's unit runs, with its example argument file
// aimed at the test's broker, tells systemd when it is ready and stops cleanly on SIGTERM.
TEST_F(BridgeTest, ServiceUnitsVerifyAndTheBridgeUnitsCommandLineRuns) {
    const std::string units = MOXSIG_UNITS_DIR;
    auto valueOf = [](const std::string& text, const std::string& key) {
        const size_t at = text.find("\n" + key);
        if (at == std::string::npos) return std::string();
        const size_t from = at + 1 + key.size();
        return text.substr(from, text.find('\n', from) - from);
    };
    const std::string analyze = FindProgram("systemd-analyze");
    if (!analyze.empty()) {
        for (const char* name : {"bridge", "serve"}) {
            std::string unit = ReadFile(units + "/moxsig-" + name + "@.service");
            const std::string exec = "\nExecStart=moxsig ";
            const size_t at = unit.find(exec);
            ASSERT_NE(at, std::string::npos) << name;
            unit.replace(at, exec.size(), std::string("\nExecStart=") + MOXSIG_PATH + " ");
            const std::string file = Path(std::string("moxsig-") + name + "@line1.service");
            std::ofstream(file) << unit;
            Process verify({analyze, "verify", "--man=no", file}, {}, Path("verify.out"),
                           Path("verify.err"));
            EXPECT_EQ(verify.Wait(30000), 0) << name << ": " << ReadFile(Path("verify.err"));
            EXPECT_EQ(ReadFile(Path("verify.err")).find("moxsig-"), std::string::npos)
                << ReadFile(Path("verify.err"));
        }
    }

    StartBroker();
    Station a(Prefix("a"), 0);
    ASSERT_TRUE(a.Ok());
    const std::string unit = ReadFile(units + "/moxsig-bridge@.service");
    EXPECT_EQ(valueOf(unit, "Type="), "notify");
    EXPECT_EQ(valueOf(unit, "Restart="), "on-failure");
    EXPECT_FALSE(valueOf(unit, "User=").empty());
    EXPECT_EQ(valueOf(unit, "EnvironmentFile="), "/etc/moxsig/bridge-%i.conf");
    // The command line: ExecStart with $MOXSIG_ARGS from the example, split at spaces as systemd
    // splits an unquoted variable, and the example's broker replaced by the test's.
    std::string args = valueOf(ReadFile(units + "/bridge-example.conf"), "MOXSIG_ARGS=");
    ASSERT_FALSE(args.empty());
    std::string exec = valueOf(unit, "ExecStart=");
    ASSERT_EQ(exec.compare(0, 7, "moxsig "), 0) << exec;
    exec.replace(exec.find("$MOXSIG_ARGS"), 12, args);
    std::vector<std::string> argv{MOXSIG_PATH};
    std::stringstream words(exec.substr(7));
    for (std::string w; words >> w;) argv.push_back(w == "mqtt://localhost:1883" ? Url() : w);
    ASSERT_NE(std::find(argv.begin(), argv.end(), Url()), argv.end()) << exec;

    // systemd's notify socket, as the service manager would offer it.
    const std::string sockPath = Path("notify");
    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string said;
    auto received = [&](const std::string& what) {
        char buf[256];
        ssize_t n;
        while ((n = recv(sock, buf, sizeof buf, 0)) > 0) said += std::string(buf, n) + "\n";
        return said.find(what) != std::string::npos;
    };
    Process service(argv,
                    {"MOXSM_NAME_PREFIX=" + Prefix("a"), "NOTIFY_SOCKET=" + sockPath,
                     "STATE_DIRECTORY=" + Path("var-lib-moxsig")},
                    Path("svc.out"), Path("svc.log"));
    EXPECT_TRUE(WaitFor([&] { return received("READY=1"); }, 10000)) << ReadFile(Path("svc.log"));
    EXPECT_NE(ReadFile(Path("svc.log")).find("resynchronised"), std::string::npos);
    const std::string id = ReadFile(Path("var-lib-moxsig/installation-id"));
    ASSERT_EQ(id.size(), 17u) << "the installation id in $STATE_DIRECTORY";
    // The default client id carries the installation id.
    EXPECT_NE(ReadFile(Path("svc.log")).find("-" + id.substr(0, 8) + "-"), std::string::npos)
        << ReadFile(Path("svc.log"));
    a.Set(7, true);
    EXPECT_TRUE(WaitFor([&] { return Retained("line1/control/0/7") == "1"; }, 5000));
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(10000), 0) << ReadFile(Path("svc.log"));
    EXPECT_TRUE(received("STOPPING=1")) << said;
    EXPECT_NE(ReadFile(Path("svc.log")).find("stopping"), std::string::npos);
    close(sock);
}

}  // namespace
