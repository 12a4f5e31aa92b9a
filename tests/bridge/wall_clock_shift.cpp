// Loaded with LD_PRELOAD into a bridge under test: its wall clock (CLOCK_REALTIME, gettimeofday,
// time) runs MOXSIG_TEST_CLOCK_SHIFT_S seconds off, and nothing else. libfaketime would also move
// the deadlines of the library's monotonic timers, which is not what a computer with a wrong
// clock sees.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

extern "C" {

static long long Shift() {
    static long long shift = -1;
    if (shift == -1) {
        const char* s = getenv("MOXSIG_TEST_CLOCK_SHIFT_S");
        shift = s ? atoll(s) : 0;
    }
    return shift;
}

int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
    static int (*real)(clockid_t, struct timespec*);
    if (!real)
        real = reinterpret_cast<int (*)(clockid_t, struct timespec*)>(
            dlsym(RTLD_NEXT, "clock_gettime"));
    const int rc = real(clock, ts);
    if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        ts->tv_sec += Shift();
    return rc;
}

int gettimeofday(struct timeval* tv, void* tz) noexcept {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    (void)tz;
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return 0;
}

time_t time(time_t* t) noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}

}  // extern "C"
