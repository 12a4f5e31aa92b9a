// The event log; see log.h.
#include "tools/moxsig/common/log.h"

#include <stdio.h>

#include "tools/moxsig/common/clock.h"

namespace moxsig {

// Writes one event to stderr and flushes it at once; in JSON the message is set last, so it
// replaces a field of that name, and text mode leaves the fields out.
void Log::Event(const char* event, const std::string& text, const Json& fields) const {
    if (m_json) {
        Json line{{"time", Timestamp()}, {"event", event}};
        for (const auto& field : fields.items()) line[field.key()] = field.value();
        line["message"] = text;
        fprintf(stderr, "%s\n", JsonText(line).c_str());
    } else {
        fprintf(stderr, "%s: %s\n", m_who.c_str(), text.c_str());
    }
    fflush(stderr);
}

}  // namespace moxsig
