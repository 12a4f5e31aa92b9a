// Bad input in summaries: the first fault of a kind is logged at once, the ones
// that follow within an interval are counted and logged as one line when it
// ends, so that a flood of bad messages is a few lines and not one per message.
#ifndef MOXSIG_BRIDGE_FAULTS_H
#define MOXSIG_BRIDGE_FAULTS_H

#include <stdint.h>

#include <map>
#include <string>

#include "tools/moxsig/common/json.h"
#include "tools/moxsig/common/log.h"

namespace moxsig {

class FaultLog {
public:
    FaultLog(const Log &log, int64_t intervalMs) : m_log(log), m_intervalMs(intervalMs) {}

    // A fault of a kind (the kind's name, as in the JSON field "fault"); text
    // says what happened.
    void Note(const std::string &kind, const std::string &text, const Json &fields, int64_t nowMs) {
        Window &w = m_windows[kind];
        if (!w.open) {
            w = Window{true, nowMs, 0, "", fields};
            Json f = fields;
            f["fault"] = kind;
            f["count"] = 1;
            m_log.Event("ignored", text, f);
            return;
        }
        ++w.count;
        w.last = text;
        w.fields = fields;
    }
    // Ends the intervals that are over (all of them with force); when the next
    // one ends, or -1.
    int64_t Flush(int64_t nowMs, bool force = false) {
        int64_t next = -1;
        for (auto &[kind, w] : m_windows) {
            if (!w.open) continue;
            if (force || nowMs - w.start >= m_intervalMs) {
                if (w.count == 0) {
                    w.open = false;
                    continue;
                }
                Json f = w.fields;
                f["fault"] = kind;
                f["count"] = w.count;
                m_log.Event("ignored",
                            std::to_string(w.count) + " more in the last " +
                                std::to_string((nowMs - w.start + 500) / 1000) +
                                " s, the last: " + w.last,
                            f);
                w = Window{!force, nowMs, 0, "", Json::object()};
            }
            if (w.open && (next < 0 || w.start + m_intervalMs < next))
                next = w.start + m_intervalMs;
        }
        return next;
    }

private:
    struct Window {
        bool open = false;
        int64_t start = 0;
        uint64_t count = 0;  // faults after the one logged when the window opened
        std::string last;
        Json fields;
    };
    const Log &m_log;
    int64_t m_intervalMs;
    std::map<std::string, Window> m_windows;
};

}  // namespace moxsig

#endif
