// Which station a board shows: the host, the name prefix in force and the region's full name, and
// the names of its signals from the map, so that a person at a screen can tell one line's board
// from another's and read "door_closed" where the grid has 1:0.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tools/moxsig/serve/board.h"

namespace moxsig {
namespace {

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

}  // namespace

Json Board::Station() {
    const int type = m_client.MemoryType();
    // moxsig refuses a prefix that is not a plain name before it gets here.
    const char* env = getenv("MOXSM_NAME_PREFIX");
    const std::string prefix = env ? env : "";
    Json named = Json::array();
    for (int i = 0; m_signals && i < SignalMap::kWords; ++i)
        for (int b = 0; b < SignalMap::kBits; ++b) {
            const SignalEntry& e = m_signals->At(type, i, b);
            if (e.name.empty()) continue;
            named.push_back(
                Json{{"index", i}, {"bit", b}, {"name", e.name}, {"description", e.description}});
        }
    return Json{
        {"type", TypeName(type)},  {"memory_type", type}, {"region", prefix + RegionName(type)},
        {"prefix", prefix},        {"host", HostName()},  {"period", m_period},
        {"allow_set", m_allowSet}, {"signals", named}};
}

}  // namespace moxsig
