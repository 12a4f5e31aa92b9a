// moxsig's clocks; see clock.h.
#include "tools/moxsig/common/clock.h"

#include <stdio.h>
#include <time.h>

#include <chrono>

#include "tools/moxsig/common/os.h"

namespace moxsig {

// Supplies wall-clock time as local text with its UTC offset or as microseconds, and a steady
// millisecond count for measuring intervals, which clock adjustments do not disturb.
std::string Timestamp() {
    using namespace std::chrono;
    // Seconds and milliseconds both come from this one reading, so they cannot straddle a second
    // boundary.
    const auto now = system_clock::now();
    const time_t secs = system_clock::to_time_t(now);
    const long ms =
        static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    struct tm local {};
    int offset = 0;
    os::LocalTime(secs, &local, &offset);
    char date[32], out[64];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const int absOffset = offset < 0 ? -offset : offset;
    // The sign is printed apart from the absolute offset: -210 minutes gives "-03:30".
    snprintf(out, sizeof out, "%s.%03ld%c%02d:%02d", date, ms < 0 ? 0 : ms, offset < 0 ? '-' : '+',
             absOffset / 60, absOffset % 60);
    return out;
}

uint64_t WallUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

int64_t MonoMs() {
    using namespace std::chrono;
    return static_cast<int64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace moxsig
