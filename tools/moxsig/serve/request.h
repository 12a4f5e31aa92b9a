// The bodies of the board's write requests: a JSON object of exactly the fields the request
// takes, each checked for its range before anything reaches the region.
#ifndef MOXSIG_SERVE_REQUEST_H
#define MOXSIG_SERVE_REQUEST_H

#include <string>

namespace moxsig {

struct WriteRequest {
    int index = 0, bit = 0, on = 0;
    unsigned delay = 0, hold = 0;  // a pulse's, in ms
};

constexpr unsigned kMaxPulseMs = 60000;  // delay and hold of one pulse: Ctrl-C waits for them

// POST /api/set takes index, bit and on; /api/pulse also delay and hold. False with the reason
// (the 400's message) for anything else: bad JSON, a field missing, unknown or given twice, a
// value of the wrong kind or out of range.
bool ParseWriteRequest(const std::string& body, bool pulse, WriteRequest& out, std::string& error);

}  // namespace moxsig

#endif
