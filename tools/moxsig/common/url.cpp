// Splitting HOST:PORT; see url.h.
#include "tools/moxsig/common/url.h"

namespace moxsig {

// Cuts the port off after the closing bracket, or at the last colon when the text does not start
// with a bracket: "[::1]:80" gives host "::1" and port "80".
bool SplitHostPort(const std::string& text, HostPort& out) {
    out = HostPort{};
    size_t colon = std::string::npos;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        out.host = text.substr(1, close - 1);
        out.bracketed = true;
        if (close + 1 == text.size()) return true;
        if (text[close + 1] != ':') return false;
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        // Without a colon the length is npos, which takes the whole text as the host.
        out.host = text.substr(0, colon);
        if (colon == std::string::npos) return true;
    }
    out.port = text.substr(colon + 1);
    out.hasPort = true;
    return !out.port.empty();
}

}  // namespace moxsig
