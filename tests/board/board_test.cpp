// moxsig serve end to end: this test process holds the control region as an application would
// and writes its signals; moxsig serve runs as a child on 127.0.0.1 with a port of its own
// choosing, and the test talks to it over HTTP, through many streams at once, and through a
// headless Chromium driven over its DevTools pipe.
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "tests/board/board_fixture.h"

namespace {

using namespace board_test;

const char kToken[] = "test-token-0123456789abcdef";

std::string TempDir() {
    char templ[] = "/tmp/moxsm-board-XXXXXX";
    const char* dir = mkdtemp(templ);
    return dir ? dir : "/tmp";
}

// moxsig serve as a child process; stderr into a file, from which the port is read.
class Server {
public:
    explicit Server(std::vector<std::string> extra, const std::string& dir, int period = 100) {
        m_err = dir + "/serve" + std::to_string(s_count++) + ".err";
        std::vector<std::string> args = {"serve",       "control",  "--listen",
                                         "127.0.0.1:0", "--period", std::to_string(period)};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pid = Spawn(Moxsig(args), m_err);
        const std::regex serving("http://127\\.0\\.0\\.1:([0-9]+)/");
        WaitFor(
            [&] {
                std::smatch m;
                const std::string err = ReadFile(m_err);
                if (std::regex_search(err, m, serving)) m_port = std::stoi(m[1]);
                if (m_port > 0) return true;
                if (waitpid(m_pid, &m_status, WNOHANG) != m_pid) return false;
                m_exit = WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
                m_pid = -1;  // ended by itself, reaped
                return true;
            },
            10000);
    }
    ~Server() { Stop(); }
    // Ctrl-C, as an operator would end it; its exit status, -1 when it had to be killed.
    int Stop() {
        if (m_pid <= 0) return m_exit;
        m_exit = Reap(m_pid, SIGINT);
        m_pid = -1;
        return m_exit;
    }
    int port() const { return m_port; }
    int pid() const { return m_pid; }
    std::string Stderr() const { return ReadFile(m_err); }
    httplib::Client Client() const {
        httplib::Client c("127.0.0.1", m_port);
        c.set_read_timeout(10, 0);
        c.set_connection_timeout(5, 0);
        return c;
    }
    // Resident memory in kB, from /proc.
    long RssKb() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
        return -1;
    }

private:
    static int s_count;
    std::string m_err;
    pid_t m_pid = -1;
    int m_status = 0;
    int m_port = 0;
    int m_exit = -1;
};
int Server::s_count = 0;

// Reads one stream of Server-Sent Events on a thread of its own and keeps what a page would:
// the last value of every signal and how many events came.
class StreamReader {
public:
    explicit StreamReader(int port) : m_client("127.0.0.1", port), m_thread([this] { Run(); }) {}
    ~StreamReader() {
        m_stop = true;
        m_client.stop();  // ends a read that waits for the server's next event
        m_thread.join();
    }
    bool Connected() const { return m_snapshots > 0; }
    int Value(int i, int b) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values[i * 64 + b];
    }
    int Changes() const { return m_changes; }
    int Snapshots() const { return m_snapshots; }
    // Change events of one signal, and "alive" events that carried the server's clock.
    int Flips(int i, int b) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_flips[i * 64 + b];
    }
    int Alive() const { return m_alive; }

private:
    void Run() {
        m_client.set_read_timeout(30, 0);
        m_client.Get("/api/events", [this](const char* data, size_t n) {
            m_buf.append(data, n);
            for (size_t end; (end = m_buf.find("\n\n")) != std::string::npos;) {
                Event(m_buf.substr(0, end));
                m_buf.erase(0, end + 2);
            }
            return !m_stop.load();
        });
    }
    void Event(const std::string& ev) {
        const size_t at = ev.find("data: ");
        if (at == std::string::npos) return;
        const std::string data = ev.substr(at + 6);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ev.find("event: snapshot") != std::string::npos) {
            const size_t start = data.find("\"signals\":[");
            int k = 0;
            for (size_t i = start; i < data.size() && k < 320; ++i)
                if (data[i] == '0' || data[i] == '1') {
                    if (data[i - 1] == '[' || data[i - 1] == ',') m_values[k++] = data[i] - '0';
                }
            ++m_snapshots;
        } else if (ev.find("event: change") != std::string::npos) {
            std::smatch m;
            if (std::regex_search(data, m, m_change)) {
                const int k = std::stoi(m[1]) * 64 + std::stoi(m[2]);
                m_values[k] = m[3] == "true";
                ++m_flips[k];
            }
            ++m_changes;
        } else if (ev.find("event: alive") != std::string::npos &&
                   data.find("\"now\":") != std::string::npos) {
            ++m_alive;
        }
    }

    std::mutex m_mutex;  // guards m_values and m_flips
    int m_values[320] = {};
    int m_flips[320] = {};
    // One per reader: libstdc++'s matcher is not safe to share between threads.
    const std::regex m_change{"\"index\":([0-9]),\"bit\":([0-9]+),\"on\":(true|false)"};
    std::atomic<int> m_changes{0};
    std::atomic<int> m_snapshots{0};
    std::atomic<int> m_alive{0};
    std::atomic<bool> m_stop{false};
    std::string m_buf;
    httplib::Client m_client;
    std::thread m_thread;
};

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_station.Open(64));
        m_station.WriteData("\x01\x02\xfe", 3);
        m_dir = TempDir();
        std::ofstream(m_dir + "/token") << kToken << "\n";
        chmod((m_dir + "/token").c_str(), 0600);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        if (m_dir.compare(0, 17, "/tmp/moxsm-board-") == 0 && system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << m_dir;
    }
    Station m_station;
    std::string m_dir;
};

TEST_F(BoardTest, SnapshotRegionAndStreamShowAnotherProcessWrites) {
    ASSERT_TRUE(m_station.SendSignal(1, 5, 1));
    const int period = 500;
    Server server({}, m_dir, period);
    ASSERT_GT(server.port(), 0) << server.Stderr();
    // Without --allow-set nothing about a token is printed.
    EXPECT_EQ(server.Stderr().find("token"), std::string::npos);

    auto c = server.Client();
    auto res = c.Get("/api/signals");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_NE(res->body.find("\"0x0000000000000020\""), std::string::npos) << res->body;
    EXPECT_NE(res->body.find("[0,0,0,0,0,1,0"), std::string::npos) << res->body;

    res = c.Get("/api/region");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("\"state\":\"held\""), std::string::npos) << res->body;
    // Under Wine a region's openers (the board) learn its size in whole pages only.
    const bool pages = moxsm_test::WindowsStationWanted();
    EXPECT_NE(res->body.find(pages ? "\"data_size\":4016" : "\"data_size\":64"), std::string::npos)
        << res->body;
    EXPECT_NE(res->body.find(pages ? "\"size\":4096" : "\"size\":144"), std::string::npos)
        << res->body;
    EXPECT_NE(res->body.find("\"data_hex\":\"0102fe00"), std::string::npos) << res->body;

    res = c.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("/board.js"), std::string::npos);

    StreamReader reader(server.port());
    ASSERT_TRUE(WaitFor([&] { return reader.Connected(); }, 5000));
    EXPECT_EQ(reader.Value(1, 5), 1);
    // Past the monitor's first tick, so that the change below is not folded into it.
    std::this_thread::sleep_for(milliseconds(1200));
    const auto written = Clock::now();
    ASSERT_TRUE(m_station.SendSignal(3, 9, 1));
    ASSERT_TRUE(WaitFor([&] { return reader.Value(3, 9) == 1; }, 5000));
    EXPECT_LE(MsSince(written), 2 * period);
    ASSERT_TRUE(m_station.SendSignal(3, 9, 0));
    EXPECT_TRUE(WaitFor([&] { return reader.Value(3, 9) == 0; }, 5000));
    // Quiet, the stream still says every 2 s that it is alive, in an event a page can see.
    EXPECT_TRUE(WaitFor([&] { return reader.Alive() > 0; }, 6000));

    EXPECT_EQ(server.Stop(), 0);
    // Nothing was written by the server.
    EXPECT_EQ(m_station.Get(1, 5), 1);
}

TEST_F(BoardTest, StationNamesItsHostPrefixAndSignals) {
    std::ofstream(m_dir + "/map.toml")
        << "[control]\n\"1:0\" = { name = \"door_closed\", description = \"Safety door closed\" }\n"
           "\"4:63\" = \"heartbeat\"\n[review]\n\"0:0\" = \"not_this_type\"\n";
    Server named({"--signals", m_dir + "/map.toml"}, m_dir);
    Server bare({}, m_dir);
    ASSERT_GT(named.port(), 0) << named.Stderr();
    ASSERT_GT(bare.port(), 0) << bare.Stderr();
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string prefix = getenv("MOXSM_NAME_PREFIX");  // every test process has one

    auto res = named.Client().Get("/api/station");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const auto station = nlohmann::json::parse(res->body);
    EXPECT_EQ(station["host"], host);
    EXPECT_EQ(station["prefix"], prefix);
    EXPECT_EQ(station["region"], prefix + "MemoryType_Control");
    EXPECT_EQ(station["type"], "control");
    EXPECT_EQ(station["allow_set"], false);
    // Only the served type's names, in address order.
    EXPECT_EQ(
        station["signals"],
        nlohmann::json::parse(R"([{"index":1,"bit":0,"name":"door_closed",)"
                              R"("description":"Safety door closed"},)"
                              R"({"index":4,"bit":63,"name":"heartbeat","description":""}])"));
    res = bare.Client().Get("/api/station");
    ASSERT_TRUE(res);
    EXPECT_EQ(nlohmann::json::parse(res->body)["signals"], nlohmann::json::array());
}

TEST_F(BoardTest, APulseShorterThanThePeriodReachesTheStreamBothWays) {
    const int period = 1000;
    Server server({}, m_dir, period);
    ASSERT_GT(server.port(), 0) << server.Stderr();
    StreamReader reader(server.port());
    ASSERT_TRUE(WaitFor([&] { return reader.Connected(); }, 5000));
    std::this_thread::sleep_for(milliseconds(1200));  // past the monitor's first tick
    // 30 ms on, far less than a period: each write wakes the monitor.
    ASSERT_TRUE(m_station.SendSignal(2, 9, 1));
    std::this_thread::sleep_for(milliseconds(30));
    ASSERT_TRUE(m_station.SendSignal(2, 9, 0));
    EXPECT_TRUE(WaitFor([&] { return reader.Flips(2, 9) == 2; }, 5000)) << reader.Flips(2, 9);
    EXPECT_EQ(reader.Value(2, 9), 0);
}

TEST_F(BoardTest, BadArgumentsExitWithUsageStatus) {
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", "127.0.0.1"},
        {"--listen", ":8080"},
        {"--listen", "127.0.0.1:65536"},
        {"--period", "0"},
        {"--max-clients", "0"},
        {"--token-file", m_dir + "/token"},  // without --allow-set
        {"--allow-set", "--token-file", m_dir + "/missing"},
        {"--allow-set", "--token-file", m_dir + "/short"},
        {"--bogus"},
        {"--signals", m_dir + "/bad.toml"},
        {"--signals", m_dir + "/missing.toml"},
    };
    std::ofstream(m_dir + "/short") << "abc\n";
    std::ofstream(m_dir + "/bad.toml") << "[control]\n\"5:0\" = \"nowhere\"\n";
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.back());
        Server server(extra, m_dir);
        EXPECT_EQ(server.port(), 0);
        EXPECT_EQ(server.Stop(), 2);
        EXPECT_NE(server.Stderr().find("moxsig: serve: "), std::string::npos) << server.Stderr();
    }
}

TEST_F(BoardTest, AnAddressInUseIsRefusedByName) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::string err = m_dir + "/inuse.err";
    const pid_t pid = Spawn(Moxsig({"serve", "control", "--listen", address}), err);
    EXPECT_EQ(Reap(pid, 0), 1);
    // The whole line, ended as the platform ends lines.
    const std::string said = ReadFile(err);
    const size_t at = said.find("moxsig: cannot listen on " + address);
    ASSERT_NE(at, std::string::npos) << said;
    const char end = said[at + std::string("moxsig: cannot listen on ").size() + address.size()];
    EXPECT_TRUE(end == '\n' || end == '\r') << said;
    close(taken);
}

struct Request {
    const char* what;
    bool writable;  // to the server started with --allow-set
    const char* method;
    const char* path;
    const char* auth;
    std::string body;
    int status;
};

TEST_F(BoardTest, RequestsAreRefusedWithClearStatuses) {
    // Counting every change, a 10 ms pulse's too, takes a monitor in this process.
    if (moxsm_test::WindowsStationWanted()) GTEST_SKIP() << "needs a Linux station";
    ASSERT_TRUE(m_station.Watch());
    Server readOnly({}, m_dir);
    Server writable({"--allow-set", "--token-file", m_dir + "/token"}, m_dir);
    ASSERT_GT(readOnly.port(), 0) << readOnly.Stderr();
    ASSERT_GT(writable.port(), 0) << writable.Stderr();
    // The token came from the file: it is not printed.
    EXPECT_EQ(writable.Stderr().find(kToken), std::string::npos);

    const std::string good = std::string("Bearer ") + kToken;
    const std::string longer = good + "0";
    const std::string set = R"({"index":4,"bit":63,"on":true})";
    const std::string pulse = R"({"index":0,"bit":1,"on":true,"delay":0,"hold":10})";
    const Request cases[] = {
        {"no --allow-set", false, "POST", "/api/set", good.c_str(), set, 403},
        {"no token", true, "POST", "/api/set", "", set, 401},
        {"wrong token", true, "POST", "/api/set", "Bearer test-token-0123456789abcdeX", set, 401},
        {"token prefix", true, "POST", "/api/set", "Bearer test-token", set, 401},
        {"token longer", true, "POST", "/api/set", longer.c_str(), set, 401},
        {"not a bearer", true, "POST", "/api/set", kToken, set, 401},
        {"not JSON", true, "POST", "/api/set", good.c_str(), "index=1", 400},
        {"empty body", true, "POST", "/api/set", good.c_str(), "", 400},
        {"index out of range", true, "POST", "/api/set", good.c_str(),
         R"({"index":5,"bit":0,"on":true})", 400},
        {"bit out of range", true, "POST", "/api/set", good.c_str(),
         R"({"index":0,"bit":64,"on":true})", 400},
        {"negative bit", true, "POST", "/api/set", good.c_str(),
         R"({"index":0,"bit":-1,"on":true})", 400},
        {"missing field", true, "POST", "/api/set", good.c_str(), R"({"index":0,"bit":1})", 400},
        {"another memory type", true, "POST", "/api/set", good.c_str(),
         R"({"type":0,"index":0,"bit":1,"on":true})", 400},
        {"duplicate field", true, "POST", "/api/set", good.c_str(),
         R"({"index":0,"index":1,"bit":1,"on":true})", 400},
        {"trailing garbage", true, "POST", "/api/set", good.c_str(), set + "x", 400},
        {"leading zero", true, "POST", "/api/set", good.c_str(),
         R"({"index":01,"bit":1,"on":true})", 400},
        {"huge number", true, "POST", "/api/set", good.c_str(),
         R"({"index":18446744073709551617,"bit":1,"on":true})", 400},
        // A pulse: the fields of a switch and its two times, each 0..60000 ms.
        {"pulse without --allow-set", false, "POST", "/api/pulse", good.c_str(), pulse, 403},
        {"pulse without token", true, "POST", "/api/pulse", "", pulse, 401},
        {"pulse with a wrong token", true, "POST", "/api/pulse", "Bearer x", pulse, 401},
        {"pulse too long", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":99999999})", 400},
        {"pulse just too long", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":60001})", 400},
        {"pulse delay too long", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":60001,"hold":10})", 400},
        {"pulse without hold", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0})", 400},
        {"pulse without delay", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"hold":10})", 400},
        {"pulse negative hold", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":-5})", 400},
        {"pulse fractional hold", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":2.5})", 400},
        {"pulse hold as text", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":"10"})", 400},
        {"pulse hold as true", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":true})", 400},
        {"pulse on as text", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":"yes","delay":0,"hold":10})", 400},
        {"pulse bit out of range", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":64,"on":true,"delay":0,"hold":10})", 400},
        {"pulse index out of range", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":5,"bit":0,"on":true,"delay":0,"hold":10})", 400},
        {"pulse unknown field", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":10,"repeat":3})", 400},
        {"pulse hold given twice", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":10,"hold":20})", 400},
        {"pulse as an array", true, "POST", "/api/pulse", good.c_str(), "[0,1,true,0,10]", 400},
        {"pulse nested", true, "POST", "/api/pulse", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":{"ms":10}})", 400},
        {"pulse's times on a switch", true, "POST", "/api/set", good.c_str(),
         R"({"index":0,"bit":1,"on":true,"delay":0,"hold":10})", 400},
        {"GET on the pulse path", true, "GET", "/api/pulse", good.c_str(), "", 405},
        {"PUT on the station", true, "PUT", "/api/station", "", "{}", 405},
        {"body too large", true, "POST", "/api/set", good.c_str(), std::string(4096, ' ') + set,
         413},
        {"GET on a write path", true, "GET", "/api/set", good.c_str(), "", 405},
        {"PUT on a read path", true, "PUT", "/api/signals", "", "{}", 405},
        {"DELETE on the stream", true, "DELETE", "/api/events", "", "", 405},
        {"unknown path", true, "GET", "/api/nothing", "", "", 404},
        {"path outside", true, "GET", "/../etc/passwd", "", "", 404},
    };
    for (const Request& r : cases) {
        SCOPED_TRACE(r.what);
        httplib::Client c = (r.writable ? writable : readOnly).Client();
        httplib::Headers headers;
        if (*r.auth) headers.emplace("Authorization", r.auth);
        httplib::Result res =
            strcmp(r.method, "GET") == 0      ? c.Get(r.path, headers)
            : strcmp(r.method, "PUT") == 0    ? c.Put(r.path, headers, r.body, "application/json")
            : strcmp(r.method, "DELETE") == 0 ? c.Delete(r.path, headers)
                                              : c.Post(r.path, headers, r.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status) << res->body;
        EXPECT_NE(res->body.find("\"error\""), std::string::npos) << res->body;
        if (r.status == 401) {
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
        }
        if (r.status == 405) {
            EXPECT_FALSE(res->get_header_value("Allow").empty());
        }
    }
    // Listening on loopback, only loopback host names are answered (a rebound name is not).
    for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
             {"board.example", 421},
             {"127.0.0.1.example", 421},
             {"localhost", 200},
             {"[::1]:" + std::to_string(readOnly.port()), 200}}) {
        SCOPED_TRACE(host);
        httplib::Client c = readOnly.Client();
        httplib::Result res = c.Get("/api/signals", httplib::Headers{{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status) << res->body;
    }
    // None of the refused writes reached the region.
    EXPECT_EQ(m_station.Get(4, 63), 0);
    EXPECT_EQ(m_station.Get(0, 1), 0);
    EXPECT_EQ(m_station.Changes(0, 1), 0);

    httplib::Client c = writable.Client();
    const httplib::Headers auth = {{"Authorization", good}};
    auto res = c.Post("/api/set", auth, set, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(m_station.Get(4, 63), 1);
    res = c.Post("/api/pulse", auth, R"({"index":2,"bit":3,"on":true,"delay":0,"hold":300})",
                 "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(WaitFor([&] { return m_station.Get(2, 3) == 1; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return m_station.Get(2, 3) == 0; }, 5000));
    // At most 16 pulses pending: the 17th is refused, and nothing of it is written.
    std::vector<int> statuses;
    for (int b = 0; b < 17; ++b) {
        const std::string body =
            R"({"index":3,"bit":)" + std::to_string(b) + R"(,"on":true,"delay":500,"hold":10})";
        auto r = c.Post("/api/pulse", auth, body, "application/json");
        statuses.push_back(r ? r->status : -1);
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 16);
    EXPECT_EQ(statuses.back(), 429);
    EXPECT_TRUE(
        WaitFor([&] { return m_station.Get(3, 15) == 1 || m_station.Changes(3, 15) > 0; }, 5000));
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(m_station.Changes(3, 16), 0);
}

// A connection to the board on 127.0.0.1, for what an HTTP library would not send.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{10, 0};  // no read waits longer
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes (or 10 s without a byte); true when it did close.
bool ReadToEnd(int fd, std::string& got) {
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else
            return n == 0 || errno == ECONNRESET;
    }
}

struct RawRequest {
    const char* what;
    std::string text;
    int status;
};

TEST_F(BoardTest, HeadsAreJudgedBeforeAnyBodyIsRead) {
    Server server({"--allow-set", "--token-file", m_dir + "/token"}, m_dir);
    ASSERT_GT(server.port(), 0) << server.Stderr();
    const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
    const RawRequest cases[] = {
        // The body is declared and never sent: the answer cannot wait for it.
        {"declared huge body",
         "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
             "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n",
         413},
        {"two Host headers, the first loopback",
         "GET /api/signals HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: board.example\r\n\r\n", 400},
        {"two Host headers, the second loopback",
         "GET /api/signals HTTP/1.1\r\nHost: board.example\r\nhost: localhost\r\n\r\n", 400},
        // Its length is not known before it is read.
        {"chunked body",
         "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
             "Transfer-Encoding: chunked\r\n\r\n",
         411},
        {"plain GET", "GET /api/signals HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         200},
    };
    for (const RawRequest& r : cases) {
        SCOPED_TRACE(r.what);
        const int fd = Connect(server.port());
        ASSERT_GE(fd, 0);
        const auto start = Clock::now();
        ASSERT_EQ(send(fd, r.text.data(), r.text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(r.text.size()));
        std::string got;
        EXPECT_TRUE(ReadToEnd(fd, got)) << got;
        close(fd);
        EXPECT_EQ(got.compare(0, 13, "HTTP/1.1 " + std::to_string(r.status) + " "), 0) << got;
        EXPECT_NE(got.find(r.status == 200 ? "\"signals\"" : "\"error\""), std::string::npos)
            << got;
        // At once: the old board read for its 5 s time-out before it said 413.
        EXPECT_LT(MsSince(start), 2500);
    }
    EXPECT_EQ(m_station.Get(0, 1), 0);
}

TEST_F(BoardTest, SlowClientsNeverStarveRealOnes) {
    // Nine server threads (one stream and eight more): the old board gave each connection one of
    // them while it read its request, so a few slow clients held them all.
    Server server({"--max-clients", "1"}, m_dir);
    ASSERT_GT(server.port(), 0) << server.Stderr();
    const std::string request = "GET /api/signals HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    constexpr int kSlow = 40;  // more than may wait for their request at once (32)
    std::vector<int> slow;
    for (int i = 0; i < kSlow; ++i) {
        const int fd = Connect(server.port());
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    // Each sends its request a byte every 2 s: never silent for a read time-out.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (size_t at = 0; !stop && at < request.size(); ++at) {
            for (int fd : slow) send(fd, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int t = 0; t < 20 && !stop; ++t) std::this_thread::sleep_for(milliseconds(100));
        }
    });
    const auto start = Clock::now();
    int answered = 0;
    while (MsSince(start) < 8000) {
        const auto asked = Clock::now();
        auto res = server.Client().Get("/api/signals");
        EXPECT_TRUE(res && res->status == 200);
        EXPECT_LT(MsSince(asked), 2000) << "a real request waited behind the slow ones";
        answered += res && res->status == 200;
        std::this_thread::sleep_for(milliseconds(300));
    }
    EXPECT_GE(answered, 10);
    // Every slow connection was closed by its deadline (5 s) or for a newer one, answered or not.
    int closed = 0;
    for (int fd : slow) {
        std::string got;
        closed += ReadToEnd(fd, got);
        EXPECT_TRUE(got.empty() || got.compare(0, 12, "HTTP/1.1 408") == 0) << got;
    }
    EXPECT_EQ(closed, kSlow);
    stop = true;
    trickle.join();
    for (int fd : slow) close(fd);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(BoardTest, ClientsThatReadNoAnswersNeverStarveRealOnes) {
    // The front holds such a request back by the socket's count of unsent bytes, which Windows
    // does not give a program.
    if (moxsm_test::WindowsStationWanted()) GTEST_SKIP() << "with a Linux board only";
    // Nine server threads again: a client that pipelines requests and reads none of the answers
    // held one on a write its full socket blocked, until the time-out (5 s), and ran the next.
    Server server({"--max-clients", "1"}, m_dir);
    ASSERT_GT(server.port(), 0) << server.Stderr();
    std::string burst;
    while (burst.size() < 256 * 1024) burst += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> stuck;
    for (int i = 0; i < 20; ++i) {
        const int fd = Connect(server.port());
        ASSERT_GE(fd, 0);
        stuck.push_back(fd);
        for (size_t at = 0; at < burst.size();) {  // as much as the socket takes
            const ssize_t n =
                send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }
    const auto start = Clock::now();
    int answered = 0;
    while (MsSince(start) < 7000) {
        const auto asked = Clock::now();
        auto res = server.Client().Get("/api/signals");
        EXPECT_TRUE(res && res->status == 200);
        EXPECT_LT(MsSince(asked), 2000) << "a real request waited behind the non-readers";
        answered += res && res->status == 200;
        std::this_thread::sleep_for(milliseconds(300));
    }
    EXPECT_GE(answered, 10);
    for (int fd : stuck) close(fd);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(BoardTest, PrintedTokenAllowsWrites) {
    Server server({"--allow-set"}, m_dir);
    ASSERT_GT(server.port(), 0) << server.Stderr();
    std::smatch m;
    const std::string err = server.Stderr();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("write token: ([0-9a-f]{32})\r?\n"))) << err;
    auto c = server.Client();
    auto res = c.Post("/api/set", {{"Authorization", "Bearer " + m[1].str()}},
                      R"({"index":0,"bit":0,"on":1})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(m_station.Get(0, 0), 1);
}

TEST_F(BoardTest, ManyStreamsAndOneThatNeverReads) {
    // Under Wine the bursts below take a Windows station's round trip each, and the stuck
    // stream was not dropped within this test's bounds: not yet a case for a Windows station.
    if (moxsm_test::WindowsStationWanted())
        GTEST_SKIP() << "not run with a Windows station (see docs/windows.md)";
    const int kReaders = 50;
    Server server({"--max-clients", std::to_string(kReaders + 1)}, m_dir, 20);
    ASSERT_GT(server.port(), 0) << server.Stderr();

    // A browser that connects and then never reads, with a tiny receive buffer so that the
    // server's writes to it soon block.
    int stuck = socket(AF_INET, SOCK_STREAM, 0);
    int small = 2048;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    ASSERT_EQ(connect(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const char get[] = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(stuck, get, sizeof get - 1, 0), static_cast<ssize_t>(sizeof get - 1));

    std::vector<std::unique_ptr<StreamReader>> readers;
    for (int i = 0; i < kReaders; ++i) readers.emplace_back(new StreamReader(server.port()));
    ASSERT_TRUE(WaitFor(
        [&] {
            for (auto& r : readers)
                if (!r->Connected()) return false;
            return true;
        },
        15000));
    // The cap: one stream more than allowed is refused.
    auto res = server.Client().Get("/api/events");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);

    std::this_thread::sleep_for(milliseconds(1200));  // past the monitor's first tick
    const long rssBefore = server.RssKb();
    // Bursts of 320 changes, far more than the stuck stream's buffers hold.
    for (int burst = 0; burst < 40; ++burst) {
        for (int i = 0; i < 5; ++i)
            for (int b = 0; b < 64; ++b)
                if (!(i == 4 && b == 63)) m_station.SendSignal(i, b, burst % 2 == 0);
        std::this_thread::sleep_for(milliseconds(40));
    }
    const auto marked = Clock::now();
    ASSERT_TRUE(m_station.SendSignal(4, 63, 1));
    for (int i = 0; i < kReaders; ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_TRUE(WaitFor([&] { return readers[i]->Value(4, 63) == 1; }, 10000));
        EXPECT_EQ(readers[i]->Value(0, 0), 0);  // the last burst turned everything off
        EXPECT_GT(readers[i]->Changes() + readers[i]->Snapshots(), 1);
    }
    // The stuck stream held up nobody: every reader saw the mark long before the server's
    // write time-out (5 s) could have freed it.
    EXPECT_LT(MsSince(marked), 4000);
    const long rssAfter = server.RssKb();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // moxsig is built with the same sanitizer, whose quarantine, shadow memory and per-thread
    // caches grow with every allocation: its resident size says nothing about moxsig's own.
    (void)rssBefore;
    (void)rssAfter;
#else
    EXPECT_LT(rssAfter - rssBefore, 32 * 1024) << rssBefore << " kB -> " << rssAfter << " kB";
#endif
    // The stuck stream is dropped once its writes time out; the readers stay.
    auto streams = [&] {
        auto r = server.Client().Get("/api/region");
        std::smatch m;
        static const std::regex clients("\"clients\":([0-9]+)");
        return r && std::regex_search(r->body, m, clients) ? std::stoi(m[1]) : -1;
    };
    // Changes keep coming meanwhile, so that the server goes on writing to the stuck stream until
    // its buffers are full and a write times out, however much a slow machine (two cores, a
    // sanitizer) let the server fold the bursts into fewer bytes: a whole word at a time, since
    // the kernel lets a loopback socket's send buffer grow to megabytes.
    int flip = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            flip ^= 1;
            for (int b = 0; b < 64; ++b) m_station.SendSignal(3, b, flip);
            return streams() == kReaders;
        },
        30000))
        << streams();
    close(stuck);
    readers.clear();
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
