// The board's routes and what they answer; see board.h.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/inspect.h"
#include "tools/moxsig/common/clock.h"
#include "tools/moxsig/serve/auth.h"
#include "tools/moxsig/serve/board.h"
#include "tools/moxsig/serve/page.h"
#include "tools/moxsig/serve/request.h"
#include "tools/moxsig/serve/stream.h"

namespace moxsig {
namespace {

constexpr size_t kRecentShown = 50;  // changes a new page gets with its snapshot
constexpr size_t kHexBytes = 256;    // data bytes in /api/region
// Pulses holding a slot at one time; with 16 taken, the next request gets a 429.
constexpr int kMaxPendingPulses = 16;

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Each path answers its own method and refuses the others with 405 and Allow.
void Refuse(httplib::Server& server, const char* path, const char* allow) {
    // The lambda keeps the pointer, not a copy of the text, so allow must outlive the server; the
    // callers here pass literals.
    auto refuse = [allow](const httplib::Request&, httplib::Response& res) {
        res.set_header("Allow", allow);
        SendError(res, 405, std::string("method not allowed; use ") + allow);
    };
    // The allowed method is skipped because its real handler is already registered for this path.
    // For "/api/set", GET, PUT, PATCH, DELETE and OPTIONS are refused.
    if (strcmp(allow, "GET") != 0) server.Get(path, refuse);
    if (strcmp(allow, "POST") != 0) server.Post(path, refuse);
    server.Put(path, refuse);
    server.Patch(path, refuse);
    server.Delete(path, refuse);
    server.Options(path, refuse);
}
void Get(httplib::Server& server, const char* path, Handler h) {
    server.Get(path, std::move(h));
    Refuse(server, path, "GET");
}
void Post(httplib::Server& server, const char* path, Handler h) {
    server.Post(path, std::move(h));
    Refuse(server, path, "POST");
}
// Only the two pointers are captured, so body and type must stay valid as long as the server can
// answer. The body is sent up to its terminating zero.
Handler Static(const char* body, const char* type) {
    return [body, type](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, type);
    };
}

// Two digits a byte, high half first: 0x3f gives "3f". Null data gives an empty string whatever n
// is.
std::string Hex(const volatile unsigned char* data, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; data && i < n; ++i) {
        hex += kHex[data[i] >> 4];
        hex += kHex[data[i] & 15];
    }
    return hex;
}

}  // namespace

// The body is built as a Json value, not by joining text, because a message can quote a field name
// taken from the request.
void SendError(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(JsonText(Json{{"error", message}}), "application/json");
}

// The handlers capture this, so the board must outlive the server's use of them. The server runs
// them on its worker threads, so two requests can be inside the board's methods at once.
void Board::Routes(httplib::Server& server) {
    Get(server, "/", Static(kBoardHtml, "text/html; charset=utf-8"));
    Get(server, "/board.css", Static(kBoardCss, "text/css; charset=utf-8"));
    Get(server, "/board.js", Static(kBoardJs, "text/javascript; charset=utf-8"));
    Get(server, "/api/signals", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(JsonText(Snapshot(false)), "application/json");
    });
    Get(server, "/api/region", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(JsonText(Region()), "application/json");
    });
    Get(server, "/api/station", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(JsonText(Station()), "application/json");
    });
    Get(server, "/api/events",
        [this](const httplib::Request&, httplib::Response& res) { Stream(res); });
    Post(server, "/api/set",
         [this](const httplib::Request& req, httplib::Response& res) { Write(req, res, false); });
    Post(server, "/api/pulse",
         [this](const httplib::Request& req, httplib::Response& res) { Write(req, res, true); });
}

Json Board::Snapshot(bool withRecent) {
    // The sequence number first: a change reported after it is sent again by the stream, and
    // applying a change twice does no harm (it carries the value, not a toggle).
    const uint64_t seq = m_log.Seq();
    // Read after seq, so the words hold at least what was logged up to it. If seq is 10 and change
    // 11 lands before this read, the words already show 11 and the stream repeats it.
    unsigned long long words[5] = {0, 0, 0, 0, 0};
    m_client.ReadWords(words);
    Json hex = Json::array(), signals = Json::array();
    for (int i = 0; i < 5; ++i) {
        char text[32];
        snprintf(text, sizeof text, "0x%016llx", words[i]);
        hex.push_back(text);
        Json row = Json::array();
        // Lowest bit first, so signals[i][b] is the signal a write request names with index i and
        // bit b. A word of 0x5 starts 1, 0, 1.
        for (int b = 0; b < 64; ++b) row.push_back((words[i] >> b) & 1);
        signals.push_back(row);
    }
    Json json{{"seq", seq},
              {"type", TypeName(m_client.MemoryType())},
              {"memory_type", m_client.MemoryType()},
              {"words", hex},
              {"signals", signals},
              {"now", WallUs() / 1000}};
    if (withRecent) {
        Json recent = Json::array();
        // A change logged after seq was taken is left out, since the stream will send it and the
        // page would otherwise get it twice in its list. The result can therefore be shorter than
        // kRecentShown.
        for (const Change& c : m_log.Recent(kRecentShown))
            if (c.seq <= seq) recent.push_back(ToJson(c));
        json["recent"] = recent;
    }
    return json;
}

Json Board::Region() {
    const int type = m_client.MemoryType();
    const moxsm::inspect::Object obj = moxsm::inspect::Probe(RegionName(type));
    const char* state = obj.state == moxsm::inspect::State::Held         ? "held"
                        : obj.state == moxsm::inspect::State::LeftBehind ? "left behind"
                                                                         : "absent";
    const uint64_t dataSize = m_client.DataSize();
    // Caps only the hex dump; data_size still reports the full size. With 1000 data bytes,
    // data_hex holds the first 256 as 512 digits.
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(dataSize, kHexBytes));
    // With no data bytes the pointer is not asked for, and Hex turns the null into an empty
    // string. It is volatile because the memory can change while it is being read.
    const auto* data =
        static_cast<const volatile unsigned char*>(shown ? m_client.GetMemoryData(0) : nullptr);
    return Json{{"type", TypeName(type)},
                {"memory_type", type},
                {"region", RegionName(type)},
                {"state", state},
                {"size", obj.size},
                {"data_size", dataSize},
                {"period", m_period},
                {"allow_set", m_allowSet},
                {"clients", m_streams.load()},
                {"max_clients", m_maxClients},
                {"data_hex", Hex(data, shown)}};
}

void Board::Stream(httplib::Response& res) {
    // Counting first and testing the result keeps two simultaneous requests from both taking the
    // last place. With a limit of 4, a fifth stream counts 5, gives its place back and gets the
    // 503.
    if (++m_streams > m_maxClients) {
        --m_streams;
        res.set_header("Retry-After", "5");
        return SendError(res, 503, "too many streams; at most " + std::to_string(m_maxClients));
    }
    // The place taken above is given back by the second callback, so it has to run once for each
    // stream; a missed call would use up a place for good. The first callback makes the snapshot
    // with the recent changes.
    ServeStream(
        res, m_log, [this] { return Snapshot(true); }, [this] { --m_streams; });
}

// The checks run in a fixed order: writes allowed (403), token (401), body (400), a free pulse
// slot (429), then the library's own answer (500). Nothing is parsed for a caller without the
// token, and nothing reaches m_client until the body has passed.
void Board::Write(const httplib::Request& req, httplib::Response& res, bool pulse) {
    if (!m_allowSet)
        return SendError(res, 403, "writes are off; start moxsig serve with --allow-set");
    if (!BearerMatches(req.get_header_value("Authorization"), m_token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        return SendError(res, 401, "missing or wrong token (Authorization: Bearer TOKEN)");
    }
    WriteRequest w;
    std::string error;
    if (!ParseWriteRequest(req.body, pulse, w, error)) return SendError(res, 400, error);
    BOOL ok;
    if (pulse) {
        // Takes the slot before queueing, by the same count-then-test as in Stream.
        if (++m_pendingPulses > kMaxPendingPulses) {
            --m_pendingPulses;
            return SendError(res, 429, "too many pulses pending");
        }
        ok = m_client.QueuePulse(w.index, w.bit, w.on, w.delay, w.hold);
        // A refused pulse returns its slot here. After a successful call the slot stays taken when
        // this function ends, so the count covers pulses still pending.
        if (!ok) --m_pendingPulses;
    } else {
        ok = m_client.SendSignal(w.index, w.bit, w.on);
    }
    if (!ok) return SendError(res, 500, "the library refused the write");
    // For a pulse this says that QueuePulse accepted it, not that its delay and hold have passed.
    res.set_content("{\"ok\":true}", "application/json");
}

}  // namespace moxsig
