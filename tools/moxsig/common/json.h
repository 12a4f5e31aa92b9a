// moxsig's one JSON type, for everything it writes and reads (nlohmann's, with the members kept
// in the order they were added), and its one writer.
#ifndef MOXSIG_COMMON_JSON_H
#define MOXSIG_COMMON_JSON_H

#include <string>

#include <nlohmann/json.hpp>

namespace moxsig {

using Json = nlohmann::ordered_json;

// Compact, with the one escaping rule of JSON; bytes that are not UTF-8 (a message that quotes
// the system) become U+FFFD instead of an exception.
inline std::string JsonText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace moxsig

#endif
