// The signal map: names (and optional descriptions) for the signals of each memory type, read
// from a TOML file, so that every command can take "door_closed" where it takes 1:0 and show
// the name beside the address. Knows nothing of regions; commands ask it.
#ifndef MOXSIG_SIGNAL_MAP_H
#define MOXSIG_SIGNAL_MAP_H

#include <array>
#include <map>
#include <stdexcept>
#include <string>

namespace moxsig {

// A map that cannot be used: what() is "FILE:LINE: reason" (or "FILE: reason").
struct SignalMapError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SignalEntry {
    std::string name;         // empty: the signal has no name
    std::string description;  // may be empty
};

class SignalMap {
public:
    static constexpr int kTypes = 3;
    static constexpr int kWords = 5;
    static constexpr int kBits = 64;

    // Reads and checks a map; throws SignalMapError naming the file, the line and the reason.
    static SignalMap Load(const std::string& path);
    // The same from text; source names it in errors.
    static SignalMap Parse(const std::string& text, const std::string& source);

    bool Empty() const { return m_count == 0; }
    // The entry of a signal; an empty name when it has none (or the type is out of range).
    const SignalEntry& At(int nMemoryType, int nIndex, int nBit) const;
    const std::string& NameOf(int nMemoryType, int nIndex, int nBit) const {
        return At(nMemoryType, nIndex, nBit).name;
    }
    // The address of a named signal of the type; false when the type has no such name.
    bool Find(int nMemoryType, const std::string& name, int& nIndex, int& nBit) const;

    // True for a name the map accepts: [A-Za-z_][A-Za-z0-9_.-]*.
    static bool ValidName(const std::string& name);

private:
    std::array<std::array<SignalEntry, kWords * kBits>, kTypes> m_entries;
    std::array<std::map<std::string, int>, kTypes> m_byName;  // name -> nIndex * 64 + nBit
    int m_count = 0;
};

// The map named by --signals FILE, else by the environment's MOXSM_SIGNALS, else an empty one.
SignalMap LoadSignalMap(const std::string& optionValue);

}  // namespace moxsig

#endif
