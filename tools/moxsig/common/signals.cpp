// The command's signal map, read once per process: a command runs once.
#include "tools/moxsig/common/signals.h"

#include <memory>

#include "tools/moxsig/common/client.h"

namespace moxsig {

// Holds one signal map for the whole process and uses it to turn text into an address and an
// address into a label. The first successful call of SignalsOf fixes the map, and later calls
// ignore their args. A failed load stores nothing, so another call would try again.
const SignalMap& SignalsOf(const Args& args) {
    static std::unique_ptr<SignalMap> map;
    if (!map) {
        try {
            map.reset(new SignalMap(LoadSignalMap(args.Value("--signals"))));
        } catch (const SignalMapError& e) {
            throw UsageError{std::string("signal map ") + e.what()};
        }
    }
    return *map;
}

void ParseSignal(const Args& args, int nMemoryType, const std::string& text, int& nIndex,
                 int& nBit) {
    // A colon cannot be part of a name, so an address is parsed without loading the map.
    if (text.find(':') != std::string::npos) return ParseSignal(text, nIndex, nBit);
    // Checked before the lookup, so malformed text gets this message whatever the state of the map
    // file.
    if (!SignalMap::ValidName(text))
        throw UsageError{"signal '" + text + "' is not INDEX:BIT (for example 1:5) or a name"};
    if (!SignalsOf(args).Find(nMemoryType, text, nIndex, nBit))
        throw UsageError{"no signal named '" + text + "' in the " + TypeName(nMemoryType) +
                         " part of the signal map" +
                         (SignalsOf(args).Empty() ? " (none given: --signals FILE)" : "")};
}

std::string SignalLabel(const Args& args, int nMemoryType, int nIndex, int nBit) {
    std::string label = std::to_string(nIndex) + ":" + std::to_string(nBit);
    const std::string& name = SignalsOf(args).NameOf(nMemoryType, nIndex, nBit);
    return name.empty() ? label : label + " " + name;
}

}  // namespace moxsig
