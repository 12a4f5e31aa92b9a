// moxsig serve's page in a real browser: a headless Chromium, driven through its DevTools pipe
// (file descriptors 3 and 4, one JSON message per NUL-terminated chunk), opens the board while
// this test process holds the region and writes to it: the names and bit numbers, the station, a
// pulse far shorter than the board's period, a server that freezes or stops, and writes with and
// without the token, each as a person at the screen would see them. Screenshots of the page, live
// and with its server stopped, are kept in the build tree.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/board/board_fixture.h"

namespace {

using namespace board_test;

const char kChromium[] = "/usr/bin/chromium";

std::vector<unsigned char> Base64(const std::string& in) {
    std::vector<unsigned char> out;
    unsigned acc = 0;
    int bits = 0;
    for (char ch : in) {
        int v = ch >= 'A' && ch <= 'Z'   ? ch - 'A'
                : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
                : ch >= '0' && ch <= '9' ? ch - '0' + 52
                : ch == '+'              ? 62
                : ch == '/'              ? 63
                                         : -1;
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(acc >> bits));
        }
    }
    return out;
}

// A headless Chromium and the DevTools session of one page in it.
class Browser {
public:
    explicit Browser(const std::string& dir) {
        int toChrome[2], fromChrome[2];
        if (pipe2(toChrome, O_CLOEXEC) != 0 || pipe2(fromChrome, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {kChromium,
                                         "--headless",
                                         "--disable-gpu",
                                         "--disable-quic",
                                         "--no-first-run",
                                         "--disable-background-networking",
                                         "--disable-component-update",
                                         "--disable-sync",
                                         "--hide-scrollbars",
                                         "--window-size=1280,900",
                                         "--user-data-dir=" + dir + "/profile",
                                         "--remote-debugging-pipe"};
        if (geteuid() == 0) args.push_back("--no-sandbox");
        m_err = dir + "/chromium.err";
        m_pid = Spawn(args, m_err, {{toChrome[0], 3}, {fromChrome[1], 4}});
        close(toChrome[0]);
        close(fromChrome[1]);
        m_to = toChrome[1];
        m_from = fromChrome[0];
    }
    ~Browser() {
        if (m_pid > 0) {
            Call("Browser.close", "{}", false);
            Reap(m_pid, 0);
        }
        if (m_to >= 0) close(m_to);
        if (m_from >= 0) close(m_from);
    }
    std::string Stderr() const { return ReadFile(m_err); }

    // Opens url in a new page and attaches to it; false when the browser does not answer.
    bool Open(const std::string& url) {
        const std::string target = Call("Target.createTarget", "{\"url\":\"" + url + "\"}", false);
        std::smatch m;
        if (!std::regex_search(target, m, std::regex("\"targetId\":\"([^\"]+)\""))) return false;
        const std::string attached =
            Call("Target.attachToTarget", "{\"targetId\":\"" + m[1].str() + "\",\"flatten\":true}",
                 false);
        if (!std::regex_search(attached, m, std::regex("\"sessionId\":\"([^\"]+)\""))) return false;
        m_session = m[1];
        return true;
    }
    // The page's value of a JavaScript expression that yields a string.
    std::string Eval(const std::string& expression) {
        std::string quoted;
        for (char c : expression) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        const std::string reply = Call(
            "Runtime.evaluate", "{\"expression\":\"" + quoted + "\",\"returnByValue\":true}", true);
        std::smatch m;
        if (!std::regex_search(reply, m, std::regex("\"value\":\"([^\"]*)\""))) return "";
        return m[1];
    }
    std::vector<unsigned char> Screenshot() {
        const std::string reply = Call("Page.captureScreenshot", "{\"format\":\"png\"}", true);
        const size_t at = reply.find("\"data\":\"");
        if (at == std::string::npos) return {};
        return Base64(reply.substr(at + 8, reply.find('"', at + 8) - at - 8));
    }

private:
    // Sends one command and returns its reply (empty after 15 s without one); events that
    // arrive meanwhile are skipped.
    std::string Call(const std::string& method, const std::string& params, bool inPage) {
        if (m_to < 0) return "";
        const int id = ++m_id;
        std::string msg =
            "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
        if (inPage) msg += ",\"sessionId\":\"" + m_session + "\"";
        msg += "}";
        msg.push_back('\0');
        if (write(m_to, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return "";
        const std::string tag = "{\"id\":" + std::to_string(id) + ",";
        const auto until = Clock::now() + milliseconds(15000);
        while (Clock::now() < until) {
            for (size_t end; (end = m_buf.find('\0')) != std::string::npos;) {
                std::string one = m_buf.substr(0, end);
                m_buf.erase(0, end + 1);
                if (one.compare(0, tag.size(), tag) == 0) return one;
            }
            pollfd p{m_from, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char chunk[65536];
            const ssize_t n = read(m_from, chunk, sizeof chunk);
            if (n <= 0) return "";
            m_buf.append(chunk, static_cast<size_t>(n));
        }
        return "";
    }

    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
    int m_id = 0;
    std::string m_err, m_session, m_buf;
};

// A signal map of the kind a plant would write, and the names the page must show from it.
const char kMap[] = R"toml(
[control]
"0:0" = { name = "line_running", description = "Line 3 conveyor running" }
"1:0" = { name = "door_closed", description = "Safety door closed" }
"1:1" = "estop_ok"
"2:7" = { name = "part_present", description = "Part at the press" }
"2:9" = { name = "press_cycle", description = "Press cycle pulse" }
"4:63" = { name = "heartbeat", description = "Controller heartbeat" }
)toml";
const char kToken[] = "board-browser-token-0123456789";

// One moxsig serve and one headless Chromium on its page, against a region this process holds.
class BoardPage : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kChromium, X_OK) != 0)
            GTEST_SKIP() << kChromium << " is not installed (Debian package chromium)";
        // These watch the region from this process too; a Windows station's page is tried by
        // PageShowsAnotherStationsWriteWithinTwoPeriods.
        if (moxsm_test::WindowsStationWanted()) GTEST_SKIP() << "needs a Linux station";
        ASSERT_TRUE(m_station.Open(128));
        char templ[] = "/tmp/moxsm-browser-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        std::ofstream(m_dir + "/map.toml") << kMap;
        std::ofstream(m_dir + "/token") << kToken << "\n";
    }
    void TearDown() override {
        m_browser.reset();
        if (m_serve > 0) {
            kill(m_serve, SIGCONT);
            EXPECT_EQ(Reap(m_serve, SIGINT), 0);
        }
        if (!m_dir.empty()) {
            const std::string cmd = "rm -rf '" + m_dir + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }

    // Starts moxsig serve with the map and the extra options and opens its page (with the
    // address's fragment) once the page is live.
    void Open(std::vector<std::string> extra, int period, const std::string& fragment = "") {
        std::vector<std::string> args = {MOXSIG_PATH,
                                         "serve",
                                         "control",
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--period",
                                         std::to_string(period),
                                         "--signals",
                                         m_dir + "/map.toml"};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string err = m_dir + "/serve.err";
        m_serve = Spawn(args, err);
        m_started = Clock::now();
        std::smatch m;
        std::string text;
        ASSERT_TRUE(WaitFor(
            [&] {
                text = ReadFile(err);
                return std::regex_search(text, m, std::regex("http://127\\.0\\.0\\.1:[0-9]+/"));
            },
            10000))
            << text;
        m_browser.reset(new Browser(m_dir));
        ASSERT_TRUE(m_browser->Open(m[0].str() + fragment)) << m_browser->Stderr();
        ASSERT_TRUE(WaitPage("document.body.dataset.live || ''", "1", 15000))
            << m_browser->Stderr();
        // The station and its names come in a request of their own.
        ASSERT_TRUE(WaitPage("document.getElementById('host').textContent", HostName(), 5000));
    }
    std::string Eval(const std::string& js) { return m_browser->Eval(js); }
    bool WaitPage(const std::string& js, const std::string& want, int ms) {
        return WaitFor([&] { return Eval(js) == want; }, ms);
    }
    bool PageHas(const std::string& id, const std::string& text, int ms) {
        return WaitFor(
            [&] {
                return Eval("document.getElementById('" + id + "').textContent").find(text) !=
                       std::string::npos;
            },
            ms);
    }
    void Click(const std::string& id) {
        EXPECT_EQ(Eval("document.getElementById('" + id + "').click(), 'ok'"), "ok") << id;
    }
    void TypeToken(const std::string& token) {
        EXPECT_EQ(Eval("(() => { const t = document.getElementById('token'); t.value = '" + token +
                       "'; t.dispatchEvent(new Event('input')); return 'ok'; })()"),
                  "ok");
    }
    // Past the monitor's first tick, which reports every signal already on at once.
    void PastFirstTick() {
        while (Clock::now() - m_started < milliseconds(1500))
            std::this_thread::sleep_for(milliseconds(50));
    }
    void Screenshot(const char* name) {
        const std::vector<unsigned char> png = m_browser->Screenshot();
        ASSERT_GT(png.size(), 1000u);
        EXPECT_EQ(memcmp(png.data(), "\x89PNG", 4), 0);
        std::ofstream(std::string(BOARD_ARTIFACT_DIR "/") + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<long>(png.size()));
    }
    // A station at work: some signals on and a text in the data area.
    void LightUp() {
        const char text[] = "station 7 ready";
        memcpy(m_station.GetMemoryData(0), text, sizeof text);
        for (int b = 0; b < 64; b += 5) m_station.SendSignal(0, b, 1);
        for (auto [i, b] : {std::pair{1, 0}, {1, 1}, {2, 7}, {3, 42}, {4, 63}})
            m_station.SendSignal(i, b, 1);
    }
    static std::string HostName() {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        return name;
    }

    Station m_station;
    std::string m_dir;
    pid_t m_serve = -1;
    Clock::time_point m_started;
    std::unique_ptr<Browser> m_browser;
};

// Green pixels in the middle row of a timeline track: only an "on" level or an edge puts them
// there, so a signal that stayed off has none.
std::string GreenInTrack(const std::string& key) {
    return "(() => { const c = document.querySelector('#track-" + key +
           " canvas');"
           " if (!c || !c.height) return '0';"
           " const d = c.getContext('2d').getImageData(0, c.height >> 1, c.width, 1).data;"
           " let n = 0; for (let i = 0; i < d.length; i += 4)"
           " if (d[i + 1] > 150 && d[i] < 100 && d[i + 3] > 0) n++; return String(n); })()";
}

TEST_F(BoardPage, NamesBitNumbersStationWritesAndAPulseShorterThanThePeriod) {
    LightUp();
    // A period far longer than the pulse below: only wake on change can show it.
    const int period = 1000;
    ASSERT_NO_FATAL_FAILURE(Open({}, period, "#pick=2:9,1:0"));

    // Bit numbers over the columns, names and descriptions from the map, which station it is.
    std::string numbers;
    for (int b = 0; b < 64; ++b) numbers += (b ? "," : "") + std::to_string(b);
    EXPECT_EQ(Eval("[...document.querySelectorAll('.bitno')].map((e) => e.textContent).join()"),
              numbers);
    EXPECT_TRUE(WaitPage("document.getElementById('s-1-0').title",
                         "1:0 door_closed: Safety door closed", 5000));
    EXPECT_EQ(Eval("document.getElementById('s-1-1').title"), "1:1 estop_ok");
    EXPECT_EQ(Eval("document.getElementById('s-1-2').title"), "1:2");
    EXPECT_TRUE(PageHas("n-2-7", "part_present", 5000));
    EXPECT_TRUE(PageHas("n-2-7", "Part at the press", 5000));
    EXPECT_EQ(Eval("document.querySelectorAll('#names li').length + ''"), "6");
    const char* prefix = getenv("MOXSM_NAME_PREFIX");
    ASSERT_NE(prefix, nullptr);  // the test runner gives every test process one
    EXPECT_EQ(Eval("document.getElementById('prefix').textContent"),
              std::string("name prefix ") + prefix);
    EXPECT_EQ(Eval("document.getElementById('region').textContent"),
              std::string(prefix) + "MemoryType_Control");
    EXPECT_EQ(Eval("document.getElementById('s-3-42').className"), "sig on");
    EXPECT_EQ(Eval("document.querySelector('#n-1-0 .dot').className"), "dot on");

    PastFirstTick();
    const auto written = Clock::now();
    ASSERT_TRUE(m_station.SendSignal(2, 8, 1));
    ASSERT_TRUE(
        WaitPage("document.getElementById('s-2-8').classList.contains('on') + ''", "true", 10000));
    EXPECT_LE(MsSince(written), 2 * period);
    EXPECT_TRUE(PageHas("changes", "2:8 on", 5000));

    // A 30 ms pulse, between two ticks of the monitor and two frames of the page: it is marked
    // on the grid and in the names, listed both ways and drawn in the timeline.
    EXPECT_EQ(Eval(GreenInTrack("2-9")), "0");
    ASSERT_TRUE(m_station.SendSignal(2, 9, 1));
    std::this_thread::sleep_for(milliseconds(30));
    ASSERT_TRUE(m_station.SendSignal(2, 9, 0));
    EXPECT_TRUE(WaitPage("document.getElementById('s-2-9').classList.contains('pulsed') + ''",
                         "true", 5000));
    EXPECT_EQ(Eval("document.getElementById('s-2-9').classList.contains('on') + ''"), "false");
    EXPECT_EQ(Eval("document.getElementById('n-2-9').classList.contains('pulsed') + ''"), "true");
    EXPECT_TRUE(PageHas("changes", "2:9 press_cycle on", 5000));
    EXPECT_TRUE(PageHas("changes", "2:9 press_cycle off", 5000));
    EXPECT_TRUE(WaitFor([&] { return Eval(GreenInTrack("2-9")) != "0"; }, 5000));
    EXPECT_TRUE(PageHas("tracks", "1:0 door_closed", 1000));

    // Read only: a selected signal says so and offers no write.
    Click("s-1-0");
    EXPECT_TRUE(PageHas("dname", "door_closed", 1000));
    EXPECT_EQ(Eval("document.getElementById('dwrite').hidden + ''"), "true");
    EXPECT_EQ(Eval("document.getElementById('dreadonly').hidden + ''"), "false");
    EXPECT_TRUE(PageHas("rstate", "held", 5000));
    EXPECT_TRUE(PageHas("hex", "73 74 61", 5000));
    // Something for the timeline to show in the picture.
    for (int k = 0; k < 3; ++k) {
        m_station.SendSignal(2, 9, 1);
        std::this_thread::sleep_for(milliseconds(150 + 100 * k));
        m_station.SendSignal(2, 9, 0);
        std::this_thread::sleep_for(milliseconds(300));
    }
    ASSERT_NO_FATAL_FAILURE(Screenshot("board.png"));
}

TEST_F(BoardPage, AFrozenOrStoppedServerIsShownAsNotLive) {
    LightUp();
    ASSERT_NO_FATAL_FAILURE(Open({}, 100, "#pick=2:9,1:0"));
    EXPECT_EQ(Eval("document.getElementById('banner').hidden + ''"), "true");
    EXPECT_EQ(Eval("document.body.classList.contains('stale') + ''"), "false");
    const std::string banner = "document.getElementById('banner').textContent";
    const std::string stale = "document.body.classList.contains('stale') + ''";

    // Frozen: the connection stays open but nothing comes, not even the 2 s keep-alive.
    ASSERT_EQ(kill(m_serve, SIGSTOP), 0);
    EXPECT_TRUE(WaitPage(stale, "true", 15000));
    EXPECT_NE(Eval(banner).find("NOT LIVE"), std::string::npos) << Eval(banner);
    ASSERT_EQ(kill(m_serve, SIGCONT), 0);
    EXPECT_TRUE(WaitPage(stale, "false", 15000));
    EXPECT_EQ(Eval("document.getElementById('banner').hidden + ''"), "true");

    // Stopped: the banner says since when, the grid is greyed out, and the age keeps growing.
    EXPECT_EQ(Reap(m_serve, SIGINT), 0);
    m_serve = -1;
    EXPECT_TRUE(WaitPage(stale, "true", 5000));
    EXPECT_EQ(Eval("document.getElementById('banner').hidden + ''"), "false");
    EXPECT_NE(Eval("getComputedStyle(document.getElementById('grid')).filter").find("grayscale"),
              std::string::npos);
    EXPECT_NE(Eval("document.getElementById('status').textContent").find("NOT LIVE"),
              std::string::npos);
    const std::regex age("since [0-9:]+ \\(([0-9]+) s ago\\)");
    auto seconds = [&] {
        std::smatch m;
        const std::string text = Eval(banner);
        return std::regex_search(text, m, age) ? std::stoi(m[1]) : -1;
    };
    EXPECT_GE(seconds(), 0) << Eval(banner);
    EXPECT_TRUE(WaitFor([&] { return seconds() >= 3; }, 10000)) << Eval(banner);
    ASSERT_NO_FATAL_FAILURE(Screenshot("board-stopped.png"));
}

TEST_F(BoardPage, APulseIsWrittenWithTheTokenAndRefusedInPlainWordsWithout) {
    ASSERT_TRUE(m_station.Watch());
    ASSERT_NO_FATAL_FAILURE(Open({"--allow-set", "--token-file", m_dir + "/token"}, 100));
    ASSERT_TRUE(WaitPage("document.getElementById('writes').hidden + ''", "false", 5000));
    Click("s-1-0");
    EXPECT_EQ(Eval("document.getElementById('dwrite').hidden + ''"), "false");
    EXPECT_EQ(Eval("document.getElementById('dpulse').textContent"), "Pulse on");
    EXPECT_EQ(Eval("(document.getElementById('dhold').value = '300', 'ok')"), "ok");

    const std::string result = "writeresult";
    Click("dpulse");
    EXPECT_TRUE(PageHas(result, "Enter the write token first", 5000));
    TypeToken("board-browser-token-wrong-0000");
    Click("dpulse");
    EXPECT_TRUE(PageHas(result, "The token was not accepted. Nothing was written.", 5000));
    EXPECT_EQ(Eval("document.getElementById('writeresult').textContent").find("401"),
              std::string::npos);

    TypeToken(kToken);
    Click("dpulse");
    EXPECT_TRUE(PageHas(result, "1:0 door_closed pulsed on for 300 ms", 5000));
    EXPECT_TRUE(WaitFor([&] { return m_station.Get(1, 0) == 1; }, 5000));
    EXPECT_TRUE(
        WaitFor([&] { return m_station.Changes(1, 0) == 2 && m_station.Get(1, 0) == 0; }, 5000));
    EXPECT_TRUE(PageHas(result, "The board saw it at", 5000));
    // The refused attempts wrote nothing: the pulse's two changes are all there were.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(m_station.Changes(1, 0), 2);

    // The token is kept for this tab only, and comes back after a reload.
    EXPECT_EQ(Eval("sessionStorage.getItem('moxsig.token')"), kToken);
    EXPECT_EQ(Eval("localStorage.length + ''"), "0");
    EXPECT_EQ(Eval("(location.reload(), 'ok')"), "ok");
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(WaitPage("document.body.dataset.live || ''", "1", 15000));
    EXPECT_EQ(Eval("document.getElementById('token').value"), kToken);

    // A switch, confirmed.
    ASSERT_TRUE(WaitPage("document.getElementById('writes').hidden + ''", "false", 5000));
    Click("s-1-1");
    EXPECT_EQ(Eval("document.getElementById('dswitch').textContent"), "Switch on");
    Click("dswitch");
    EXPECT_TRUE(WaitFor([&] { return m_station.Get(1, 1) == 1; }, 5000));
    EXPECT_TRUE(PageHas(result, "1:1 estop_ok switched on", 5000));
    EXPECT_TRUE(PageHas(result, "The board saw it at", 5000));
}

// A write of another process, a Windows one when the station is: seen without a reload.
TEST(BoardBrowser, PageShowsAnotherStationsWriteWithinTwoPeriods) {
    if (access(kChromium, X_OK) != 0)
        GTEST_SKIP() << kChromium << " is not installed (Debian package chromium)";
    Station station;
    ASSERT_TRUE(station.Open(128));
    const char text[] = "station 7 ready";
    station.WriteData(text, sizeof text);
    for (int b = 0; b < 64; b += 5) station.SendSignal(0, b, 1);
    station.SendSignal(3, 42, 1);

    char templ[] = "/tmp/moxsm-browser-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const int period = 1000;
    const std::string serveErr = dir + "/serve.err";
    const pid_t serve = Spawn(
        Moxsig({"serve", "control", "--listen", "127.0.0.1:0", "--period", std::to_string(period)}),
        serveErr);
    const auto started = Clock::now();
    std::smatch m;
    std::string err;
    ASSERT_TRUE(WaitFor(
        [&] {
            err = ReadFile(serveErr);
            return std::regex_search(err, m, std::regex("http://127\\.0\\.0\\.1:[0-9]+/"));
        },
        10000))
        << err;
    const std::string url = m[0];

    {
        Browser browser(dir);
        ASSERT_TRUE(browser.Open(url)) << browser.Stderr();
        ASSERT_TRUE(
            WaitFor([&] { return browser.Eval("document.body.dataset.live || ''") == "1"; }, 15000))
            << browser.Stderr();
        EXPECT_EQ(browser.Eval("document.getElementById('s-3-42').className"), "sig on");
        // Past the monitor's first tick, which reports every signal already on at once.
        while (Clock::now() - started < milliseconds(1500))
            std::this_thread::sleep_for(milliseconds(50));

        const auto written = Clock::now();
        ASSERT_TRUE(station.SendSignal(2, 7, 1));
        const std::string on =
            "document.getElementById('s-2-7').classList.contains('on') ? 'on' : ''";
        ASSERT_TRUE(WaitFor([&] { return browser.Eval(on) == "on"; }, 10000));
        EXPECT_LE(MsSince(written), 2 * period);
        EXPECT_NE(browser.Eval("document.getElementById('changes').textContent").find("2:7 on"),
                  std::string::npos);
        EXPECT_TRUE(WaitFor(
            [&] { return browser.Eval("document.getElementById('rstate').textContent") == "held"; },
            5000));
        EXPECT_NE(browser.Eval("document.getElementById('hex').textContent").find("73 74 61"),
                  std::string::npos);
    }
    EXPECT_EQ(Reap(serve, SIGINT), 0);
    const std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
