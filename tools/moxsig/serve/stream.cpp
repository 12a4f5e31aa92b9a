// The board's event stream; see stream.h.
#include "tools/moxsig/serve/stream.h"

#include "tools/moxsig/common/clock.h"

#include <memory>
#include <string>
#include <vector>

namespace moxsig {
namespace {

// A stream with nothing to say sends an "alive" event this often, with the server's clock: a
// comment would keep the connection open too, but a page cannot see comments, and it must tell a
// quiet region from a server that no longer answers.
constexpr unsigned kIdleMs = 2000;

std::string Event(const char* name, const Json& data) {
    return std::string("event: ") + name + "\ndata: " + JsonText(data) + "\n\n";
}

}  // namespace

void ServeStream(httplib::Response& res, ChangeLog& log, std::function<Json()> snapshot,
                 std::function<void()> ended) {
    res.set_header("Cache-Control", "no-store");
    auto seq = std::make_shared<uint64_t>(0);
    auto fresh = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [&log, snapshot, seq, fresh](size_t, httplib::DataSink& sink) {
            if (*fresh) {
                // The stream resumes after the last change the snapshot includes.
                const Json snap = snapshot();
                *seq = snap.at("seq").get<uint64_t>();
                *fresh = false;
                const std::string msg = Event("snapshot", snap);
                return sink.write(msg.data(), msg.size());
            }
            std::vector<Change> changes;
            switch (log.Next(*seq, kIdleMs, changes)) {
                case ChangeLog::Got::Stopped: return false;
                case ChangeLog::Got::Nothing: {
                    const std::string msg =
                        Event("alive", Json{{"seq", *seq}, {"now", WallUs() / 1000}});
                    return sink.write(msg.data(), msg.size());
                }
                case ChangeLog::Got::Behind: *fresh = true; return true;
                case ChangeLog::Got::Changes: break;
            }
            std::string msg;
            for (const Change& c : changes)
                msg += "id: " + std::to_string(c.seq) + "\n" + Event("change", ToJson(c));
            *seq = changes.back().seq;
            return sink.write(msg.data(), msg.size());
        },
        [ended](bool) { ended(); });
}

}  // namespace moxsig
