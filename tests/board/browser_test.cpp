// moxsig serve's page in a real browser: a headless Chromium, driven through its DevTools pipe
// (file descriptors 3 and 4, one JSON message per NUL-terminated chunk), opens the board while
// this test process, holding the region, turns a signal on; the page's grid must show it within
// two periods. A screenshot of the page is kept in the build tree.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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
        const std::string attached = Call(
            "Target.attachToTarget", "{\"targetId\":\"" + m[1].str() + "\",\"flatten\":true}",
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
        std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
                          "\",\"params\":" + params;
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

TEST(BoardBrowser, PageShowsAnotherProcessWriteWithinTwoPeriods) {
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
    const pid_t serve = Spawn(Moxsig({"serve", "control", "--listen", "127.0.0.1:0", "--period",
                                      std::to_string(period)}),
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
        ASSERT_TRUE(WaitFor([&] { return browser.Eval("document.body.dataset.live || ''") == "1"; },
                            15000))
            << browser.Stderr();
        EXPECT_EQ(browser.Eval("document.getElementById('s-3-42').className"), "sig on");
        // Past the monitor's first tick, which reports every signal already on at once.
        while (Clock::now() - started < milliseconds(1500))
            std::this_thread::sleep_for(milliseconds(50));

        const auto written = Clock::now();
        ASSERT_TRUE(station.SendSignal(2, 7, 1));
        const std::string on = "document.getElementById('s-2-7').classList.contains('on') ? 'on' : ''";
        ASSERT_TRUE(WaitFor([&] { return browser.Eval(on) == "on"; }, 10000));
        EXPECT_LE(MsSince(written), 2 * period);
        EXPECT_NE(browser.Eval("document.getElementById('changes').textContent")
                      .find("2:7 on"),
                  std::string::npos);
        EXPECT_TRUE(WaitFor(
            [&] { return browser.Eval("document.getElementById('rstate').textContent") == "held"; },
            5000));
        EXPECT_NE(browser.Eval("document.getElementById('hex').textContent").find("73 74 61"),
                  std::string::npos);

        const std::vector<unsigned char> png = browser.Screenshot();
        ASSERT_GT(png.size(), 1000u);
        EXPECT_EQ(memcmp(png.data(), "\x89PNG", 4), 0);
        std::ofstream(BOARD_ARTIFACT_DIR "/board.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<long>(png.size()));
    }
    EXPECT_EQ(Reap(serve, SIGINT), 0);
    const std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
