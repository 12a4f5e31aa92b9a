// Host and port as the command line writes them, for the board's --listen and the bridge's
// broker URL: "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT".
#ifndef MOXSIG_COMMON_URL_H
#define MOXSIG_COMMON_URL_H

#include <string>

namespace moxsig {

struct HostPort {
    std::string host;        // without the brackets
    std::string port;        // as written; empty when none was
    bool bracketed = false;  // [V6]
    bool hasPort = false;
};

// False when a bracket is not closed or a colon has no port after it. An unbracketed text is
// split at its last colon.
bool SplitHostPort(const std::string& text, HostPort& out);

}  // namespace moxsig

#endif
