// Value Change Dump files (IEEE 1364) of a region's signals: the writer that `record` uses and
// the reader that `replay` and the tests use. One wire per signal, microsecond time steps, and
// optionally the head of the data area as one vector.
#ifndef MOXSIG_VCD_H
#define MOXSIG_VCD_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace moxsig {

class SignalMap;

// A file that is not a dump we can read: what() is "FILE:LINE: reason".
struct VcdError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The wire name of a signal: its name in the map, else "sI_B" (s1_5).
std::string WireName(const SignalMap& map, int nMemoryType, int nIndex, int nBit);

// Writes a dump. Each time step goes out in one write and is flushed, so that a recording cut
// short by a crash ends with its last complete step.
class VcdWriter {
public:
    // Writes the header and the initial values (time 0) of all 320 signals, and of the first
    // dataBytes of the data area as the vector "data" when dataBytes > 0.
    VcdWriter(FILE* out, const SignalMap& map, int nMemoryType, const uint64_t words[5],
              const std::vector<uint8_t>& data, const std::string& date);
    // One change of a signal at micros since the start; steps must not go back in time.
    void Signal(uint64_t micros, int nIndex, int nBit, bool bOn);
    // The data vector's new value at micros.
    void Data(uint64_t micros, const std::vector<uint8_t>& data);
    // Ends the open step and writes the final time stamp; false when a write failed.
    bool Finish(uint64_t micros);
    bool Failed() const { return m_failed; }

private:
    void Step(uint64_t micros);
    void Flush();
    static std::string Id(int n);

    FILE* m_out;
    size_t m_dataBytes;
    std::string m_pending;  // the open step, written whole when the next one starts
    uint64_t m_now = 0;
    bool m_failed = false;
};

// One change read back: a signal (nIndex >= 0) or the data vector (nIndex == -1).
struct VcdChange {
    uint64_t micros = 0;
    int nIndex = -1;
    int nBit = 0;
    bool bOn = false;
    std::vector<uint8_t> data;
};

struct VcdDump {
    std::string timescale;                     // as written, e.g. "1us"
    std::map<std::string, std::string> wires;  // identifier -> wire name
    std::vector<VcdChange> changes;            // in file order, initial values (time 0) first
    uint64_t end = 0;                          // the last time stamp
};

// Reads a dump written by VcdWriter (or any dump of one-bit wires named as WireName names them
// and an optional "data" vector); wires the map and the address names cannot place are refused.
VcdDump ReadVcd(const std::string& path, const SignalMap& map, int nMemoryType);

}  // namespace moxsig

#endif
