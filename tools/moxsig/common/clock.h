// The clocks moxsig reads: local time for its lines, UTC microseconds for the bridge's stamps,
// and a monotonic clock for deadlines.
#ifndef MOXSIG_COMMON_CLOCK_H
#define MOXSIG_COMMON_CLOCK_H

#include <stdint.h>

#include <string>

namespace moxsig {

// The current local time as ISO-8601 with milliseconds and offset, 2026-12-22T15:04:05.123+00:00.
std::string Timestamp();
// Microseconds since 1970 (UTC).
uint64_t WallUs();
// Milliseconds of a clock that never goes back.
int64_t MonoMs();

}  // namespace moxsig

#endif
