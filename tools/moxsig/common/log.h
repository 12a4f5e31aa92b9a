// A service's event log: one line per event on stderr, as text ("moxsig bridge: ...") or as a
// JSON object with the time, the event's name, its fields and the message.
#ifndef MOXSIG_COMMON_LOG_H
#define MOXSIG_COMMON_LOG_H

#include <string>

#include "tools/moxsig/common/json.h"

namespace moxsig {

class Log {
public:
    Log(std::string who, bool json) : m_who(std::move(who)), m_json(json) {}
    void Event(const char* event, const std::string& text,
               const Json& fields = Json::object()) const;

private:
    std::string m_who;
    bool m_json;
};

}  // namespace moxsig

#endif
