// The board's token and Host rules; see auth.h.
#include "tools/moxsig/serve/auth.h"

#include <ctype.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "tools/moxsig/common/cli.h"
#include "tools/moxsig/common/os.h"
#include "tools/moxsig/common/url.h"

namespace moxsig {
namespace {

// Compares in time that depends on the lengths only, so that a guess learns nothing from how
// long a refusal took.
bool SameSecret(const std::string& given, const std::string& secret) {
    const size_t n = std::max(given.size(), secret.size());
    // A length mismatch is recorded up front because the loop pads the shorter string with zero
    // bytes, and without this "abc" would equal "abc" followed by a NUL.
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
        diff = static_cast<unsigned char>(diff | (a ^ b));
    }
    // An empty secret matches nothing; otherwise the empty string that BearerMatches passes for a
    // missing prefix would be accepted.
    return diff == 0 && !secret.empty();
}

}  // namespace

std::string NewToken() {
    unsigned char bytes[16];
    if (!os::RandomBytes(bytes, sizeof bytes))
        throw std::runtime_error("no random bytes for the write token");
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first, so byte 0xA7 becomes "a7" and 16 bytes give 32 characters.
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

std::string ReadToken(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError{"--token-file: cannot read " + path};
    std::string token;
    // An empty file leaves the token empty, and the length check below refuses it. The binary
    // stream can keep a '\r' at the end of the line, which the trim removes along with trailing
    // blanks before the length is counted.
    std::getline(in, token);
    while (!token.empty() && isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    if (token.size() < 16) throw UsageError{"--token-file: the token needs at least 16 characters"};
    // Spaces inside the token are refused too. Bytes above 0x7F fail either way: where char is
    // signed they are negative and so below ' ', elsewhere they are above '~'.
    for (char c : token)
        if (c <= ' ' || c > '~')
            throw UsageError{"--token-file: the token must be printable ASCII"};
    return token;
}

bool BearerMatches(const std::string& authorization, const std::string& token) {
    const std::string kBearer = "Bearer ";
    // The prefix is matched exactly, case and single space included. A header without it, or
    // shorter than it, yields an empty string, which SameSecret refuses.
    const std::string given = authorization.compare(0, kBearer.size(), kBearer) == 0
                                  ? authorization.substr(kBearer.size())
                                  : std::string();
    return SameSecret(given, token);
}

std::string HostName(const std::string& header) {
    HostPort split;
    SplitHostPort(header, split);
    return split.host;
}

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // The prefix alone would admit a DNS name such as "127.example.com", so everything must also
    // be digits and dots. This is a test of the text only; nothing is resolved.
    return host.compare(0, 4, "127.") == 0 &&
           host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace moxsig
