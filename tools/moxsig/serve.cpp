// moxsig serve: an HTTP server (cpp-httplib) for one memory type. The monitor thread only appends
// changes to a bounded ring (ChangeLog) and never touches a socket; every stream reads the ring
// on its own server thread at its own pace, so a slow or vanished browser can cost that stream
// its place (a fresh snapshot when it fell behind the ring, a drop when its socket stays full)
// but never delays the monitor or another stream.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "moxsig.h"
#include "platform/inspect.h"
#include "serve.h"
#include "serve_page.h"

namespace moxsig {
namespace {

// A stream whose next change has been pushed out of the ring gets a new snapshot instead of the
// missing changes.
constexpr size_t kRingSize = 1024;       // changes kept for streams that lag a little
constexpr size_t kRecentShown = 50;      // changes a new page gets with its snapshot
// Bounds both the copying done under the log's lock and the size of one message; a stream that is
// further behind fetches the rest with its next calls.
constexpr size_t kMaxBatch = 256;        // changes written to one stream at a time
// The largest valid request, a pulse with five short fields, is far below this. The server answers
// a longer body with 413 before Write sees it.
constexpr size_t kMaxBody = 1024;        // bytes of a write request's body
constexpr size_t kHexBytes = 256;        // data bytes in /api/region
// With both at the limit a pulse lasts 120 s, which is then the longest that the shutdown waits
// for it.
constexpr unsigned kMaxPulseMs = 60000;  // delay and hold of one pulse: Ctrl-C waits for them
// Counted over all clients together; the request that would be the 17th pending pulse gets 429.
constexpr int kMaxPendingPulses = 16;
// How long Next blocks before a quiet stream writes its idle line. That write is also what lets a
// stream without changes notice that its browser has gone.
constexpr int kIdleSeconds = 2;
constexpr int kSendBuffer = 256 * 1024;  // bytes of each socket's send buffer          // a stream with nothing to say sends a comment this often

// One change as the monitor reported it. It carries the new value and not a toggle, which is what
// lets a stream send it again after a snapshot that already includes it.
struct Change {
    uint64_t seq;
    std::string time;
    int index, bit;
    bool on;
};

// Nothing needs escaping here: the time is made by Timestamp and the rest are numbers or
// true/false. One object looks like {"seq":7,"time":"...","index":1,"bit":5,"on":true}.
std::string ChangeJson(const Change& c) {
    char buf[160];
    snprintf(buf, sizeof buf, "{\"seq\":%llu,\"time\":\"%s\",\"index\":%d,\"bit\":%d,\"on\":%s}",
             static_cast<unsigned long long>(c.seq), c.time.c_str(), c.index, c.bit,
             c.on ? "true" : "false");
    return buf;
}

// The changes the monitor reported, numbered from 1, the last kRingSize of them. Guarded by
// m_mutex, which is held only to copy entries in or out.
class ChangeLog {
public:
    // Runs on the monitor thread. The time is formatted before the lock is taken, so that streams
    // are not held up by it.
    void Push(int index, int bit, bool on) {
        std::string time = Timestamp();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Number and entry are added under one lock, so the numbers in the ring have no gaps. Next
        // depends on that when it turns a number into a position.
        m_ring.push_back(Change{++m_seq, std::move(time), index, bit, on});
        if (m_ring.size() > kRingSize) m_ring.pop_front();
        // Wakes all streams, as each waits on its own server thread and needs its own copy of the
        // change.
        m_cv.notify_all();
    }
    // The number of the newest change, or 0 before the first one.
    uint64_t Seq() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seq;
    }
    // The last n changes, oldest first.
    std::vector<Change> Recent(size_t n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Early on the ring holds fewer than n entries; without this the start of the range would
        // lie before the beginning of the deque.
        n = std::min(n, m_ring.size());
        return std::vector<Change>(m_ring.end() - static_cast<long>(n), m_ring.end());
    }
    // Behind tells the caller to start over from a snapshot, Nothing that the wait timed out, and
    // Stopped that the server is shutting down. Only Changes fills the output.
    enum class Got { Changes, Behind, Nothing, Stopped };
    // Waits up to waitMs for changes after `after` and copies at most kMaxBatch of them; Behind
    // when some after `after` have already left the ring.
    Got Next(uint64_t after, unsigned waitMs, std::vector<Change>& out) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before the first wait, so a stream that has changes left to
        // fetch returns at once, and spurious wake-ups do not end the wait.
        m_cv.wait_for(lock, std::chrono::milliseconds(waitMs),
                      [&] { return m_stopped || m_seq > after; });
        // Tested before the changes, so a shutdown does not wait for a lagging stream to catch up;
        // what it has not yet been sent is dropped.
        if (m_stopped) return Got::Stopped;
        if (m_seq <= after) return Got::Nothing;
        // The stream needs number after + 1 next. With 2000 changes made, the ring holds 977 to
        // 2000: a stream at 976 can go on, while one at 975 has lost change 976 and is behind.
        if (m_ring.empty() || m_ring.front().seq > after + 1) return Got::Behind;
        out.clear();
        // Position from number: with 977 at the front and after = 980, the copy starts at index
        // 981 - 977 = 4. It ends after kMaxBatch entries, here with number 1236.
        for (size_t i = static_cast<size_t>(after + 1 - m_ring.front().seq);
             i < m_ring.size() && out.size() < kMaxBatch; ++i)
            out.push_back(m_ring[i]);
        return Got::Changes;
    }
    // Final, as nothing resets the flag: waiting streams wake at once and later calls to Next
    // return Stopped without waiting.
    void Stop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_cv.notify_all();
    }

private:
    // Guards the ring, the counter and the stop flag together, since Next decides on all three at
    // once.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Change> m_ring;
    uint64_t m_seq = 0;
    bool m_stopped = false;
};

// Compares in time that depends on the lengths only, so that a guess learns nothing from how
// long a refusal took.
bool SameSecret(const std::string& given, const std::string& secret) {
    const size_t n = std::max(given.size(), secret.size());
    // The difference in length has to count by itself. The shorter text is padded with zeros
    // below, so one that differs only by zero bytes at its end would otherwise compare equal.
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        // Collects differing bits instead of returning at the first one, which keeps the running
        // time independent of where the texts differ.
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    // An empty secret matches nothing, not even an empty token, so a request without a token
    // cannot pass when none was set.
    return diff == 0 && !secret.empty();
}

// Makes a token of 32 hex digits from 16 random bytes. It throws when the system gives none, which
// ends the command before the region is opened.
std::string NewToken() {
    unsigned char bytes[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop goes on from where the last
    // call stopped.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) throw std::runtime_error("no random bytes for the write token");
        got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xa7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

// Takes the first line of the file as the token and drops white space at its end, such as the
// carriage return of a Windows text file. Every problem is a UsageError, so the command exits with
// 2 before it opens the region.
std::string ReadToken(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError{"--token-file: cannot read " + path};
    std::string token;
    std::getline(in, token);
    while (!token.empty() && isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    // Measured after the trimming, so blanks at the end do not count towards the length.
    if (token.size() < 16) throw UsageError{"--token-file: the token needs at least 16 characters"};
    // Spaces inside the token are refused too. Bytes from 0x80 up fail one of the two tests
    // whether char is signed or not.
    for (char c : token)
        if (c <= ' ' || c > '~') throw UsageError{"--token-file: the token must be printable ASCII"};
    return token;
}

// The host part of a Host header: "[::1]:8080" gives "::1", "localhost:8080" "localhost".
std::string HostName(const std::string& header) {
    if (!header.empty() && header[0] == '[') {
        // For "[::1]:8080" the bracket closes at 4 and the three characters from 1 are "::1". A
        // header without the closing bracket gives an empty name, which IsLoopbackHost refuses.
        size_t close = header.find(']');
        return close == std::string::npos ? std::string() : header.substr(1, close - 1);
    }
    // Without a port find returns npos, and substr then gives the whole header.
    return header.substr(0, header.find(':'));
}

// Used both for the address to listen on and for the Host header of each request. The name is
// compared as text and never looked up.
bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // The prefix alone would also accept a DNS name such as 127.example, so only digits and dots
    // may follow.
    return host.compare(0, 4, "127.") == 0 &&
           host.find_first_not_of("0123456789.") == std::string::npos;
}

// Splits at the last colon because an IPv6 address has colons of its own: "[::1]:8080" gives the
// host "::1" without brackets and the port 8080. Port 0 is allowed and lets the system choose a
// free one.
void ParseListen(const std::string& text, std::string& host, int& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError{"--listen wants HOST:PORT, got '" + text + "'"};
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = static_cast<int>(ParseNumber("--listen port", text.substr(colon + 1), 0, 65535));
}

// A minimal reader of the flat JSON objects the write requests take: string keys, values that
// are non-negative integers or true/false. Anything else is refused.
bool ParseFlatObject(const std::string& body, std::map<std::string, uint64_t>& out,
                     std::string& error) {
    // The position moves forward only past a character that was checked to be there, so it never
    // exceeds body.size(). That matters for compare and substr, which throw beyond the end. When
    // parsing fails, out may already hold some of the fields.
    size_t i = 0;
    auto skip = [&] {
        while (i < body.size() && isspace(static_cast<unsigned char>(body[i]))) ++i;
    };
    auto fail = [&](const std::string& why) {
        error = "bad JSON body: " + why;
        return false;
    };
    skip();
    if (i >= body.size() || body[i] != '{') return fail("expected an object");
    ++i;
    skip();
    // The empty object is handled apart, because the loop below insists on a key; this is also why
    // a comma before the closing brace is refused.
    if (i < body.size() && body[i] == '}') {
        ++i;
    } else {
        for (;;) {
            skip();
            if (i >= body.size() || body[i] != '"') return fail("expected a key");
            const size_t start = ++i;
            while (i < body.size() && body[i] != '"' && body[i] != '\\') ++i;
            // Stopping at a backslash means that keys with escapes are refused rather than
            // decoded; no field name needs one.
            if (i >= body.size() || body[i] != '"') return fail("bad key");
            const std::string key = body.substr(start, i - start);
            ++i;
            skip();
            if (i >= body.size() || body[i] != ':') return fail("expected ':'");
            ++i;
            skip();
            uint64_t value = 0;
            // Only the first letters are compared, but "truex" still fails, since the next
            // character must be a comma or a closing brace.
            if (body.compare(i, 4, "true") == 0) {
                value = 1;
                i += 4;
            } else if (body.compare(i, 5, "false") == 0) {
                // value stays at its initial 0.
                i += 5;
            } else if (i < body.size() && isdigit(static_cast<unsigned char>(body[i]))) {
                size_t digits = 0;
                while (i < body.size() && isdigit(static_cast<unsigned char>(body[i]))) {
                    // Twelve digits are at most 999999999999, so the sum cannot overflow 64 bits.
                    // Leading zeros count as digits as well.
                    if (++digits > 12) return fail("number too large");
                    value = value * 10 + static_cast<uint64_t>(body[i] - '0');
                    ++i;
                }
            } else {
                return fail("value of '" + key + "' must be a number or true/false");
            }
            // Refuses a repeated key, so a request cannot carry two values of which one would
            // silently win.
            if (out.count(key)) return fail("'" + key + "' given twice");
            out[key] = value;
            skip();
            if (i < body.size() && body[i] == ',') {
                ++i;
                continue;
            }
            if (i < body.size() && body[i] == '}') {
                ++i;
                break;
            }
            return fail("expected ',' or '}'");
        }
    }
    skip();
    // Rejects anything but white space after the object, so two objects in one body are an error.
    if (i != body.size()) return fail("trailing characters");
    return true;
}

// Holds what the HTTP handlers share: the client, the log of changes, the token and the counters
// of streams and pulses. Handlers run on several server threads at once, so the settings are
// const, the counters atomic and the log has its own lock. The client is held by reference and
// must outlive the board.
class Board {
public:
    Board(SigClient& client, DWORD period, bool allowSet, std::string token, int maxClients)
        : m_client(client), m_period(period), m_allowSet(allowSet), m_token(std::move(token)),
          m_maxClients(maxClients) {}

    ChangeLog& Log() { return m_log; }
    int Streams() const { return m_streams; }

    // Registers the handlers, which keep a pointer to this board; it therefore has to stay alive,
    // at the same address, until the server has stopped.
    void Routes(httplib::Server& server) {
        Get(server, "/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kBoardHtml, "text/html; charset=utf-8");
        });
        Get(server, "/board.css", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kBoardCss, "text/css; charset=utf-8");
        });
        Get(server, "/board.js", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kBoardJs, "text/javascript; charset=utf-8");
        });
        Get(server, "/api/signals", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(SnapshotJson(false), "application/json");
        });
        Get(server, "/api/region", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(RegionJson(), "application/json");
        });
        Get(server, "/api/events", [this](const httplib::Request&, httplib::Response& res) {
            Stream(res);
        });
        Post(server, "/api/set", [this](const httplib::Request& req, httplib::Response& res) {
            Write(req, res, false);
        });
        Post(server, "/api/pulse", [this](const httplib::Request& req, httplib::Response& res) {
            Write(req, res, true);
        });
    }

    // Serves both /api/signals and the first message of a stream. The "seq" field must stay first,
    // because Stream reads the number from the eighth character on.
    std::string SnapshotJson(bool withRecent) {
        // The sequence number first: a change reported after it is sent again by the stream,
        // and applying a change twice does no harm (it carries the value, not a toggle).
        const uint64_t seq = m_log.Seq();
        unsigned long long words[5] = {0, 0, 0, 0, 0};
        m_client.ReadWords(words);
        std::string json = "{\"seq\":" + std::to_string(seq) + ",\"type\":\"" +
                           TypeName(m_client.MemoryType()) +
                           "\",\"memory_type\":" + std::to_string(m_client.MemoryType()) +
                           ",\"words\":[";
        for (int i = 0; i < 5; ++i) {
            char hex[32];
            // Written as strings, since a JavaScript number holds integers exactly only up to 2^53
            // and a signal word uses all 64 bits.
            snprintf(hex, sizeof hex, "%s\"0x%016llx\"", i ? "," : "", words[i]);
            json += hex;
        }
        json += "],\"signals\":[";
        for (int i = 0; i < 5; ++i) {
            json += i ? ",[" : "[";
            for (int b = 0; b < 64; ++b) {
                if (b) json += ',';
                // The lowest bit comes first, so signals[i][b] is the signal i:b. A word of 0x21
                // gives a 1 at places 0 and 5.
                json += (words[i] >> b) & 1 ? '1' : '0';
            }
            json += ']';
        }
        json += ']';
        if (withRecent) {
            json += ",\"recent\":[";
            bool first = true;
            for (const Change& c : m_log.Recent(kRecentShown)) {
                // Changes may arrive between reading seq and this call. With seq 10 and a new
                // change 11 the list ends at 10, because the stream sends 11 itself; the entries
                // are in ascending order, so the loop can stop.
                if (c.seq > seq) break;
                if (!first) json += ',';
                json += ChangeJson(c);
                first = false;
            }
            json += ']';
        }
        return json + "}";
    }

    std::string RegionJson() {
        const int type = m_client.MemoryType();
        // Asks the platform about the region by name on each request, so state and size are those
        // of the moment and not those of the time it was opened.
        const moxsm::inspect::Object obj = moxsm::inspect::Probe(RegionName(type));
        const char* state = obj.state == moxsm::inspect::State::Held         ? "held"
                            : obj.state == moxsm::inspect::State::LeftBehind ? "left behind"
                                                                             : "absent";
        std::string hex;
        const uint64_t dataSize = m_client.DataSize();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(dataSize, kHexBytes));
        if (n) {
            // volatile because other processes may write these bytes during the loop. Nothing
            // locks them, so the dump can mix old and new bytes.
            const volatile unsigned char* data =
                static_cast<const volatile unsigned char*>(m_client.GetMemoryData(0));
            static const char kHex[] = "0123456789abcdef";
            for (size_t i = 0; data && i < n; ++i) {
                hex += kHex[data[i] >> 4];
                hex += kHex[data[i] & 15];
            }
        }
        char head[512];
        snprintf(head, sizeof head,
                 "{\"type\":\"%s\",\"memory_type\":%d,\"region\":\"%s\",\"state\":\"%s\","
                 "\"size\":%llu,\"data_size\":%llu,\"period\":%u,\"allow_set\":%s,"
                 "\"clients\":%d,\"max_clients\":%d,\"data_hex\":\"",
                 TypeName(type), type, RegionName(type), state,
                 static_cast<unsigned long long>(obj.size),
                 static_cast<unsigned long long>(dataSize), static_cast<unsigned>(m_period),
                 m_allowSet ? "true" : "false", m_streams.load(), m_maxClients);
        // The hex text is added outside the fixed buffer: 256 data bytes make 512 digits, which
        // alone would overfill it.
        return head + hex + "\"}";
    }

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    static void Error(httplib::Response& res, int status, const std::string& message) {
        res.status = status;
        std::string json = "{\"error\":\"";
        // Messages can quote a field name from the request. A double quote or backslash would
        // break the JSON string, so both become a single quote.
        for (char c : message) json += c == '"' || c == '\\' ? '\'' : c;
        res.set_content(json + "\"}", "application/json");
    }

    // Each path answers its own method and refuses the others with 405 and Allow.
    static void Refuse(httplib::Server& server, const char* path, const char* allow) {
        // Keeps the bare pointer, so allow must be a string literal or something else that
        // outlives the server.
        auto refuse = [allow](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", allow);
            Error(res, 405, std::string("method not allowed; use ") + allow);
        };
        // The allowed method is left out, since Get or Post has registered the real handler for it
        // just before.
        if (strcmp(allow, "GET") != 0) server.Get(path, refuse);
        if (strcmp(allow, "POST") != 0) server.Post(path, refuse);
        server.Put(path, refuse);
        server.Patch(path, refuse);
        server.Delete(path, refuse);
        server.Options(path, refuse);
    }
    static void Get(httplib::Server& server, const char* path, Handler h) {
        server.Get(path, std::move(h));
        Refuse(server, path, "GET");
    }
    static void Post(httplib::Server& server, const char* path, Handler h) {
        server.Post(path, std::move(h));
        Refuse(server, path, "POST");
    }

    // Only sets up the stream; the library calls the provider again and again, after this method
    // has returned, until it gives false or the connection ends. Each stream occupies one server
    // thread for all that time.
    void Stream(httplib::Response& res) {
        // Counts first and compares the result, so two requests arriving together cannot both take
        // the last place. With a limit of 64, the 65th request sees 65, takes its count back and
        // gets 503.
        if (++m_streams > m_maxClients) {
            --m_streams;
            res.set_header("Retry-After", "5");
            Error(res, 503, "too many streams; at most " + std::to_string(m_maxClients));
            return;
        }
        res.set_header("Cache-Control", "no-store");
        // Position and state live on the heap because the provider outlives this call and the
        // library may copy it; all copies have to share the same values.
        auto seq = std::make_shared<uint64_t>(0);
        auto fresh = std::make_shared<bool>(true);
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seq, fresh](size_t, httplib::DataSink& sink) {
                // True for the first call and again after the stream fell behind, so both cases
                // start from a snapshot.
                if (*fresh) {
                    // The snapshot is taken before its sequence number is known to the
                    // stream, so the stream resumes from the number the snapshot carries.
                    std::string snap = SnapshotJson(true);
                    *seq = std::stoull(snap.substr(7));
                    *fresh = false;
                    std::string msg = "event: snapshot\ndata: " + snap + "\n\n";
                    return sink.write(msg.data(), msg.size());
                }
                std::vector<Change> changes;
                switch (m_log.Next(*seq, kIdleSeconds * 1000, changes)) {
                case ChangeLog::Got::Stopped:
                    // False ends the response, which frees the server thread for the shutdown.
                    return false;
                case ChangeLog::Got::Nothing:
                    // A line that starts with a colon is a comment in an event stream, so the
                    // browser ignores it. The 8 is the length of the text with its two newlines.
                    return sink.write(": idle\n\n", 8);
                case ChangeLog::Got::Behind:
                    *fresh = true;
                    // Nothing is sent in this round; returning true makes the library call again,
                    // and that call sends the snapshot.
                    return true;
                case ChangeLog::Got::Changes:
                    break;
                }
                std::string msg;
                for (const Change& c : changes)
                    msg += "id: " + std::to_string(c.seq) + "\nevent: change\ndata: " +
                           ChangeJson(c) + "\n\n";
                *seq = changes.back().seq;
                // A failed write returns false and so ends the stream.
                return sink.write(msg.data(), msg.size());
            },
            [this](bool) { --m_streams; });
    }

    // Handles /api/set and /api/pulse. Permission and token are tested before the body is parsed,
    // and all fields before a signal is touched, so a refused request changes nothing.
    void Write(const httplib::Request& req, httplib::Response& res, bool pulse) {
        if (!m_allowSet) return Error(res, 403, "writes are off; start moxsig serve with --allow-set");
        const std::string auth = req.get_header_value("Authorization");
        const std::string kBearer = "Bearer ";
        // For "Bearer abc" the token is "abc". Another scheme, or no header, leaves it empty,
        // which SameSecret refuses.
        const std::string given = auth.compare(0, kBearer.size(), kBearer) == 0
                                      ? auth.substr(kBearer.size())
                                      : std::string();
        if (!SameSecret(given, m_token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            return Error(res, 401, "missing or wrong token (Authorization: Bearer TOKEN)");
        }
        std::map<std::string, uint64_t> fields;
        std::string error;
        if (!ParseFlatObject(req.body, fields, error)) return Error(res, 400, error);
        // These names are both the permitted and the required ones: the two loops below make sure
        // that exactly this set was given. So "delay" in a plain set is an error, and the later
        // look-ups do not create entries.
        const std::vector<std::string> allowed =
            pulse ? std::vector<std::string>{"index", "bit", "on", "delay", "hold"}
                  : std::vector<std::string>{"index", "bit", "on"};
        for (const auto& f : fields)
            if (std::find(allowed.begin(), allowed.end(), f.first) == allowed.end())
                return Error(res, 400, "unknown field '" + f.first + "'");
        for (const std::string& name : allowed)
            if (!fields.count(name)) return Error(res, 400, "missing field '" + name + "'");
        // The ranges are checked on the 64-bit values, before the casts to int and DWORD could cut
        // them down.
        if (fields["index"] > 4) return Error(res, 400, "index must be 0..4");
        if (fields["bit"] > 63) return Error(res, 400, "bit must be 0..63");
        if (fields["on"] > 1) return Error(res, 400, "on must be true/false or 1/0");
        const int index = static_cast<int>(fields["index"]);
        const int bit = static_cast<int>(fields["bit"]);
        const int on = static_cast<int>(fields["on"]);
        BOOL ok;
        if (pulse) {
            if (fields["delay"] > kMaxPulseMs || fields["hold"] > kMaxPulseMs)
                return Error(res, 400, "delay and hold must be 0.." + std::to_string(kMaxPulseMs));
            // The place is taken before the pulse is queued, because a short pulse may end on its
            // pool thread, and be counted down by PulseEnded, before QueuePulse returns.
            if (++m_pendingPulses > kMaxPendingPulses) {
                --m_pendingPulses;
                return Error(res, 429, "too many pulses pending");
            }
            ok = m_client.QueuePulse(index, bit, on, static_cast<DWORD>(fields["delay"]),
                                     static_cast<DWORD>(fields["hold"]));
            if (!ok) --m_pendingPulses;
        } else {
            ok = m_client.SendSignal(index, bit, on);
        }
        if (!ok) return Error(res, 500, "the library refused the write");
        res.set_content("{\"ok\":true}", "application/json");
    }

public:
    // Called after each pulse has ended.
    void PulseEnded() { --m_pendingPulses; }
    int PendingPulses() const { return m_pendingPulses; }

private:
    // Not owned: CmdServe creates the client before the board, so it is destroyed after it.
    SigClient& m_client;
    const DWORD m_period;
    const bool m_allowSet;
    const std::string m_token;
    const int m_maxClients;
    ChangeLog m_log;
    // Streams that hold a place now; raised in Stream and lowered when the library releases the
    // response.
    std::atomic<int> m_streams{0};
    // Raised by request threads and lowered by pool threads, hence atomic.
    std::atomic<int> m_pendingPulses{0};
};

}  // namespace

// Checks all arguments and gets the token before the region is opened, so bad input leaves the
// region alone. Then it starts the monitor, opens the port and waits for a stop; the shutdown at
// the end takes the parts down in a fixed order.
int CmdServe(int argc, char** argv) {
    Args args = Parse("serve", argc, argv,
                      Syntax{{"TYPE"},
                             {"--listen", "--period", "--token-file", "--max-clients",
                              "--data-size"},
                             {"--allow-set", "--create"}});
    const int type = ParseType(args.positional[0]);
    std::string host = "127.0.0.1";
    int port = 8080;
    if (args.values.count("--listen")) ParseListen(args.values.at("--listen"), host, port);
    DWORD period = 100;
    if (args.values.count("--period"))
        period = static_cast<DWORD>(ParseNumber("--period", args.values.at("--period"), 1, 3600000));
    const int maxClients =
        args.values.count("--max-clients")
            ? static_cast<int>(ParseNumber("--max-clients", args.values.at("--max-clients"), 1, 1000))
            : 64;
    const bool allowSet = args.Has("--allow-set");
    // Without --allow-set no request gets as far as the token, so giving a file for it points to a
    // mistake and is refused instead of ignored.
    if (args.values.count("--token-file") && !allowSet)
        throw UsageError{"--token-file needs --allow-set"};
    std::string token;
    if (allowSet)
        token = args.values.count("--token-file") ? ReadToken(args.values.at("--token-file"))
                                                   : NewToken();
    const OpenRequest request = OpenOptions(args, false);

    os::CatchStops();
    os::SurviveLostReader();

    SigClient client(type, period);
    // OpenRegion has already printed its line, so its status is simply passed on.
    if (int rc = OpenRegion(client, request)) return rc;
    Board board(client, period, allowSet, token, maxClients);

    httplib::Server server;
    // One thread per stream and a few for the rest: a full pool would queue new requests
    // behind streams that never end.
    server.new_task_queue = [maxClients] {
        // With the default of 64 streams this makes 72 threads. The server takes over the pool and
        // deletes it.
        return new httplib::ThreadPool(static_cast<size_t>(maxClients) + 8);
    };
    server.set_payload_max_length(kMaxBody);
    server.set_read_timeout(5, 0);
    // A stream whose browser stops reading fails its write after this and is dropped.
    server.set_write_timeout(5, 0);
    // A connection kept open between requests occupies a pool thread, so idle ones are closed
    // after 2 seconds.
    server.set_keep_alive_timeout(2);
    // A fixed send buffer (inherited by every accepted socket) instead of the kernel's growing
    // one: a browser that stops reading then costs at most this much, and its stream fills up
    // and is dropped soon rather than after megabytes.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        int sndbuf = kSendBuffer;
        // This callback replaces the library's default one, so address reuse has to be set here.
        // It lets a restarted server bind its port while old connections are still in TIME_WAIT.
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    });
    // The policy allows only the board's own files and no inline code, which is why the style
    // sheet and the script have paths of their own. It also keeps the page out of frames on other
    // sites.
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Content-Security-Policy",
                                 "default-src 'self'; frame-ancestors 'none'"},
                                {"Cache-Control", "no-store"}});
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // The handler also runs for errors that the board has answered itself; their more exact
        // message is kept.
        if (!res.body.empty()) return;
        const char* what = res.status == 404   ? "no such path"
                           : res.status == 413 ? "request body too large"
                           : res.status == 400 ? "bad request"
                                               : "refused";
        res.set_content(std::string("{\"error\":\"") + what + "\"}", "application/json");
    });
    // Listening on the loopback interface only, the board also answers only to a loopback name:
    // a page elsewhere that rebinds its own host name to 127.0.0.1 cannot read it from a browser
    // on this machine.
    if (IsLoopbackHost(host)) {
        server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            if (IsLoopbackHost(HostName(req.get_header_value("Host"))))
                return httplib::Server::HandlerResponse::Unhandled;
            // 421 means that the request reached a server which does not answer for this host
            // name. Handled then keeps it from the routes.
            res.status = 421;
            res.set_content("{\"error\":\"this board answers only to a loopback host name\"}",
                            "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });
    }
    board.Routes(server);

    // Set before StartThread, because the monitor thread calls it without a lock. It refers to
    // board, so the monitor must be stopped before this function returns.
    client.SetChangeHandler([&](int nIndex, int nBit, bool bOn) { board.Log().Push(nIndex, nBit, bOn); });
    client.SetPulseEndHandler([&] { board.PulseEnded(); });
    if (!client.StartThread()) {
        fprintf(stderr, "moxsig: cannot start the monitor of %s\n", RegionName(type));
        return kExitFailure;
    }

    if (port == 0) {
        // Gives back the port the system chose, which the address line below then shows.
        port = server.bind_to_any_port(host);
        if (port <= 0) port = -1;
    } else if (!server.bind_to_port(host, port)) {
        port = -1;
    }
    if (port < 0) {
        fprintf(stderr, "moxsig: cannot listen on %s:%s\n", host.c_str(),
                args.values.count("--listen") ? args.values.at("--listen").c_str() : "8080");
        // The monitor already runs at this point and calls into board, which is destroyed before
        // client; it is stopped here while both still exist.
        client.StopThread();
        client.Close();
        return kExitFailure;
    }
    // The token before the address: whoever waits for the address has the token then too.
    if (allowSet && !args.values.count("--token-file"))
        fprintf(stderr, "moxsig: write token: %s\n", token.c_str());
    // An IPv6 address needs its brackets back to form a valid URL: "::1" is shown as "[::1]".
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    fprintf(stderr, "moxsig: serving %s on http://%s:%d/ every %u ms%s; Ctrl-C ends\n",
            RegionName(type), shown.c_str(), port, static_cast<unsigned>(period),
            allowSet ? ", writes allowed" : "");
    fflush(stderr);

    // listen_after_bind blocks until the server is stopped, so it gets its own thread while this
    // one waits for the stop request.
    std::thread listener([&] { server.listen_after_bind(); });
    while (!os::WaitForStop(100)) {
    }
    // Has to come before the join: it wakes the streams blocked in Next, which could otherwise
    // hold their threads for up to kIdleSeconds more.
    board.Log().Stop();
    server.stop();
    // Returns when the server's threads have finished. From here on no request can queue another
    // pulse, so the count below can only fall.
    listener.join();
    client.StopThread();
    // A pulse is never cut short: its signal must not stay at the first value.
    if (board.PendingPulses() > 0)
        fprintf(stderr, "moxsig: waiting for %d pulses to end\n", board.PendingPulses());
    // Comes before Close because pending pulses still have to write into the region.
    client.WaitPulses();
    client.Close();
    return kExitOk;
}

}  // namespace moxsig
