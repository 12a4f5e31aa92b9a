// Reading the board's write requests; see request.h.
#include "tools/moxsig/serve/request.h"

#include <stdint.h>

#include <algorithm>
#include <set>
#include <vector>

#include "tools/moxsig/common/json.h"

namespace moxsig {
namespace {

// The body as an object; the JSON reader is strict (no leading zeros, no trailing text), and a
// key given twice, which it would take silently, is refused here.
bool ReadObject(const std::string& body, Json& out, std::string& error) {
    std::set<std::string> keys;
    std::string twice;
    // Depth 1 is the outer object's own keys. A repeat deeper down is not noted, but no nested
    // value gets past the later checks.
    const Json::parser_callback_t noteKeys = [&](int depth, Json::parse_event_t event,
                                                 Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed).second)
            twice = parsed.get<std::string>();
        // True keeps the element; false would drop it from the result.
        return true;
    };
    // With exceptions off, bad text gives a discarded value instead of a throw, so that is tested
    // before the type.
    out = Json::parse(body, noteKeys, false);
    if (out.is_discarded())
        error = "bad JSON body";
    else if (!out.is_object())
        error = "bad JSON body: expected an object";
    else if (!twice.empty())
        error = "bad JSON body: '" + twice + "' given twice";
    // The result is read off error, so the caller must pass it in empty.
    return error.empty();
}

// A field of 0..max: a non-negative integer, or true/false where booleans are taken.
bool Field(const Json& object, const std::string& name, uint64_t max, bool boolean, uint64_t& value,
           std::string& error) {
    const auto it = object.find(name);
    // The parser marks only integers without a minus sign as unsigned, so -1 and 2.0 both end in
    // the wrong-kind message.
    if (it == object.end())
        error = "missing field '" + name + "'";
    else if (boolean && it->is_boolean())
        value = it->get<bool>() ? 1 : 0;
    else if (it->is_number_unsigned())
        value = it->get<uint64_t>();
    else
        error = "value of '" + name + "' must be a number" + (boolean ? " or true/false" : "");
    // value counts only if a branch above set it. With max 4, a 5 for index gives "index must be
    // 0..4".
    if (error.empty() && value > max)
        error = name + " must be " + (boolean ? "true/false or 1/0" : "0.." + std::to_string(max));
    return error.empty();
}

}  // namespace

bool ParseWriteRequest(const std::string& body, bool pulse, WriteRequest& out, std::string& error) {
    Json object;
    if (!ReadObject(body, object, error)) return false;
    const std::vector<std::string> allowed =
        pulse ? std::vector<std::string>{"index", "bit", "on", "delay", "hold"}
              : std::vector<std::string>{"index", "bit", "on"};
    // Unknown names are refused before missing ones are looked for: a set request with delay fails
    // on delay even if index is absent.
    for (const auto& field : object.items())
        if (std::find(allowed.begin(), allowed.end(), field.key()) == allowed.end()) {
            error = "unknown field '" + field.key() + "'";
            return false;
        }
    uint64_t index = 0, bit = 0, on = 0, delay = 0, hold = 0;
    // The first failure stops the chain, so each Field call starts with error empty.
    if (!Field(object, "index", 4, false, index, error) ||
        !Field(object, "bit", 63, false, bit, error) || !Field(object, "on", 1, true, on, error))
        return false;
    if (pulse && (!Field(object, "delay", kMaxPulseMs, false, delay, error) ||
                  !Field(object, "hold", kMaxPulseMs, false, hold, error)))
        return false;
    // The ranges checked above fit int and unsigned, so the casts lose nothing. out is written
    // only here: a refused body leaves it as it was.
    out = WriteRequest{static_cast<int>(index), static_cast<int>(bit), static_cast<int>(on),
                       static_cast<unsigned>(delay), static_cast<unsigned>(hold)};
    return true;
}

}  // namespace moxsig
