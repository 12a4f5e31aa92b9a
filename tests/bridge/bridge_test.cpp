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

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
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
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

using namespace moxsm_test;

// Station b runs on Windows when the suite is given the Windows build.
bool OnWindows(const std::string& side) { return side == "b" && WindowsStationWanted(); }

// One station's application: in this process, or windows_station.exe for a Windows station.
class Station {
public:
    Station(const std::string& prefix, size_t dataSize, bool windows = false) {
        if (windows) m_windows = std::make_unique<WindowsStation>(prefix, dataSize);
        else m_linux = std::make_unique<PrefixedStation>(prefix, dataSize);
    }
    bool Ok() const { return m_windows ? m_windows->Ok() : m_linux->Ok(); }
    bool Get(int s) const { return m_windows ? m_windows->Get(s) : m_linux->Get(s); }
    void Set(int s, bool on) { m_windows ? m_windows->Set(s, on) : m_linux->Set(s, on); }
    uint64_t Word(int j) const { return m_windows ? m_windows->Word(j) : m_linux->Word(j); }
    void WriteData(const std::vector<uint8_t>& bytes) {
        if (m_windows) m_windows->Write(bytes.data(), bytes.size());
        else memcpy(m_linux->Data(), bytes.data(), bytes.size());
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
    static std::vector<std::string> Moxsig(const std::string& side,
                                           std::vector<std::string> args) {
        std::vector<std::string> command{MOXSIG_PATH};
        if (OnWindows(side)) command = WindowsMoxsig();
        for (const std::string& a : args)
            command.push_back(OnWindows(side) ? WindowsPath(a) : a);
        return command;
    }
    // How a bridge is stopped: SIGTERM on Linux; Ctrl-C on Windows, which Wine makes of SIGINT
    // (a SIGTERM ends a Wine process at once, as no Windows stop request does).
    static int StopSignal(const std::string& side) { return OnWindows(side) ? SIGINT : SIGTERM; }

    // A bridge of the control region of `side`; its stderr goes to <side>.log.
    Process& StartBridge(const std::string& side, std::vector<std::string> extra = {},
                         std::vector<std::string> env = {}) {
        std::vector<std::string> args{"bridge",   "control", "--topic",       m_topic, "--client-id",
                                      "bridge-" + side, "--period", "5", "--backoff-max", "400"};
        if (std::find(extra.begin(), extra.end(), "--broker") == extra.end())
            args.insert(args.end(), {"--broker", Url()});
        args.insert(args.end(), extra.begin(), extra.end());
        args = Moxsig(side, args);
        env.push_back("MOXSM_NAME_PREFIX=" + Prefix(side));
        m_bridges.push_back(
            std::make_unique<Process>(args, env, Path(side + ".out"), Path(side + ".log")));
        return *m_bridges.back();
    }
    std::string Log(const std::string& side) const { return ReadFile(Path(side + ".log")); }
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
        while (!v.empty() && v.back() == '\n')
            v.pop_back();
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
    for (uint8_t& x : pattern)
        x = static_cast<uint8_t>(rng());
    a.WriteData(pattern);
    EXPECT_TRUE(WaitFor([&] { return b.DataIs(pattern); }, 5000));
    for (uint8_t& x : pattern)
        x = static_cast<uint8_t>(rng());
    b.WriteData(pattern);
    EXPECT_TRUE(WaitFor([&] { return a.DataIs(pattern); }, 5000));
}

// Bad input and refusals: one line on stderr, a documented exit status, and never the password.
struct ErrorCase {
    const char* name;
    std::vector<std::string> args;  // after "moxsig bridge control --topic T"
    bool passwordBroker;            // the broker wants user "station" with kPassword
    const char* password;           // into the password file, when the args name it
    int status;
    const char* says;
};
const char kPassword[] = "s3cret-Pw";
void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class BridgeErrorTest : public BridgeTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(BridgeErrorTest, OneClearLineAndItsStatus) {
    const ErrorCase& c = GetParam();
    Station b = MakeStation("b", 0);
    ASSERT_TRUE(b.Ok());
    if (c.passwordBroker) {
        StartPasswordBroker(kPassword);
    } else if (c.status != 2 && c.status != 3) {
        StartBroker();
    }
    std::ofstream(Path("pw")) << (c.password ? c.password : "") << "\n";
    chmod(Path("pw").c_str(), 0600);
    std::vector<std::string> args{"bridge", "control", "--topic", m_topic};
    for (std::string arg : c.args) {
        if (arg == "URL") arg = Url();
        if (arg == "PWFILE") arg = Path("pw");
        args.push_back(arg);
    }
    Process p(Moxsig("b", args), {"MOXSM_NAME_PREFIX=" + Prefix("b")}, Path("e.out"),
              Path("e.log"));
    const int status = p.Wait(OnWindows("b") ? 60000 : 15000);
    const std::string err = ReadFile(Path("e.log"));
    EXPECT_EQ(status, c.status) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
    EXPECT_EQ(err.find("wrong-one"), std::string::npos) << err;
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
                  "cannot connect to mqtt://127.0.0.1:"},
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
        Process p(Moxsig("b", args), {"MOXSM_NAME_PREFIX=" + Prefix("b")}, Path("e.out"),
                  Path("e.log"));
        EXPECT_EQ(p.Wait(OnWindows("b") ? 60000 : 15000), 3) << ReadFile(Path("e.log"));
        EXPECT_EQ(CountOf(ReadFile(Path("e.log")), "\n"), 1) << ReadFile(Path("e.log"));
        EXPECT_NE(ReadFile(Path("e.log")).find("cannot connect to mqtts://"), std::string::npos);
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

}  // namespace
