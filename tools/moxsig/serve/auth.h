// Who may use the board: the write token (made here or read from a file, compared in constant
// time) and the Host header rule that keeps a rebinding page elsewhere out.
#ifndef MOXSIG_SERVE_AUTH_H
#define MOXSIG_SERVE_AUTH_H

#include <string>

namespace moxsig {

// 32 hex digits from the system's random source.
std::string NewToken();
// The first line of the file, at least 16 printable characters; UsageError otherwise.
std::string ReadToken(const std::string& path);
// Whether an Authorization header carries "Bearer <token>".
bool BearerMatches(const std::string& authorization, const std::string& token);

// The host part of a Host header: "[::1]:8080" gives "::1", "localhost:8080" "localhost".
std::string HostName(const std::string& header);
bool IsLoopbackHost(const std::string& host);

}  // namespace moxsig

#endif
