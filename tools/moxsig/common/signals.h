// The signal map as the commands use it: --signals FILE (or MOXSM_SIGNALS) read once, a name
// accepted wherever INDEX:BIT is, and the name shown beside the address.
#ifndef MOXSIG_COMMON_SIGNALS_H
#define MOXSIG_COMMON_SIGNALS_H

#include <string>

#include "tools/moxsig/common/cli.h"
#include "tools/moxsig/common/signal_map.h"

namespace moxsig {

// The command's map, read on first use; a map that cannot be used is a UsageError naming the
// file, the line and the reason.
const SignalMap& SignalsOf(const Args& args);
// INDEX:BIT, or the name of a signal of the type in the map.
void ParseSignal(const Args& args, int nMemoryType, const std::string& text, int& nIndex,
                 int& nBit);
// "1:0" or, with a name in the map, "1:0 door_closed".
std::string SignalLabel(const Args& args, int nMemoryType, int nIndex, int nBit);

}  // namespace moxsig

#endif
