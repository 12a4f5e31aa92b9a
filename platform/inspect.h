// The platform layer's view of its own named objects from outside: whether a name is held by a
// live process, was left behind by holders that all ended, or is absent, and its size; and the
// removal of what was left behind. Internal: moxsig, the tests, the fuzz target and the
// benchmarks use it instead of repeating the layer's holder protocol. It never creates a name
// and never becomes a holder.
#ifndef MOXSM_PLATFORM_INSPECT_H
#define MOXSM_PLATFORM_INSPECT_H

#include <stdint.h>

#include <string>
#include <vector>

namespace moxsm {
namespace inspect {

enum class State {
    Absent,      // no object of that name (or the name breaks the layer's name rule)
    Held,        // some live process holds it
    LeftBehind,  // it exists, but every process that held it has ended (Linux only)
};

struct Object {
    State state = State::Absent;
    uint64_t size = 0;      // bytes; 0 when absent
    uint64_t instance = 0;  // tells an object from a later one of the same name; 0 when unknown
};

// Looks at the object that the library would create or open for `name` (on Linux the name gets
// this process's $MOXSM_NAME_PREFIX, as the library's own names do).
Object Probe(const char* name);

// Removes the object of `name` if it exists and no live process holds it; true when this call
// removed it. A held object is never touched. On Windows the system removes an object with its
// last handle, so there is never anything to remove.
bool RemoveLeftBehind(const char* name);

// Names (as the system keeps them, prefix included) of the layer's objects that begin with
// `start`, held or not. Empty on Windows, where named objects cannot be listed.
std::vector<std::string> Names(const std::string& start);

// Removes every object whose system name begins with `start` and that no live process holds;
// returns how many were removed. A non-empty `start` is required.
int RemoveLeftovers(const std::string& start);

// Empty when the name prefix of this process is usable, else what is wrong with it.
std::string NamePrefixProblem();

#if defined(_WIN32)
// For a program's last step under Wine: waits until the threads of this process that the
// system's thread pools started have stopped ending (none left, or their count unchanged for
// `quietMs`), `maxMs` at most. A closed pool's threads end a moment after the close, and under
// Wine a process that ends while one of its threads is still ending can die of a segmentation
// fault in Wine's own code instead of returning its exit status. Returns at once on Windows,
// which ends such a process cleanly.
void SettlePoolThreadsUnderWine(int quietMs, int maxMs);
#endif

}  // namespace inspect
}  // namespace moxsm

#endif
