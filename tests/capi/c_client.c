/* A client of the C interface written in C, for the cross-process test: two of these exchange a
 * signal and a change callback through the region of memory type 2.
 *   c_client first    open and watch, answer "ready", turn (0, 1) on, wait for (0, 2) on
 *   c_client second   open and watch, answer "ready", wait for (0, 1) on, turn (0, 2) on
 * Each answers "seen" once its callback reported the other's signal and exits with 0; with 1
 * (and a line saying why) on a failure or after 10 seconds.
 *   c_client exit     open, watch, turn (0, 3) on, close the handle from its callback and
 *                     return from main at once, with the close's release still to run */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L /* nanosleep in strict C11 */
#endif
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "MoxSharedMemoryC.h"

#if defined(_WIN32)
#include <windows.h>
static void SleepMs(unsigned ms) { Sleep(ms); }
#else
#include <time.h>
static void SleepMs(unsigned ms) {
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}
#endif

static atomic_int g_seen;

static void OnChange(void* user, int memory_type, int index, int bit, int on) {
    int wanted_bit = *(const int*)user;
    if (memory_type == MOXSM_MEMORY_TYPE_CONTROL && index == 0 && bit == wanted_bit && on == 1)
        atomic_store(&g_seen, 1);
}

static moxsm_region* g_closed_inside;
static atomic_int g_close_rc = -1;

static void CloseInside(void* user, int memory_type, int index, int bit, int on) {
    (void)user, (void)memory_type, (void)index, (void)bit, (void)on;
    if (atomic_load(&g_close_rc) == -1) atomic_store(&g_close_rc, moxsm_close(g_closed_inside));
}

static int Check(int rc, const char* what) {
    if (rc != MOXSM_OK) {
        printf("%s: %s (system error %d)\n", what, moxsm_strerror(rc), moxsm_last_system_error());
        fflush(stdout);
    }
    return rc == MOXSM_OK;
}

int main(int argc, char** argv) {
    int first = argc > 1 && strcmp(argv[1], "first") == 0;
    if (argc > 1 && strcmp(argv[1], "exit") == 0) {
        if (!Check(moxsm_open(MOXSM_MEMORY_TYPE_CONTROL, 16, &g_closed_inside), "open") ||
            !Check(moxsm_set(g_closed_inside, 0, 3, 1), "set") ||
            !Check(moxsm_watch(g_closed_inside, 10, CloseInside, NULL), "watch"))
            return 1;
        /* Spun, not slept: main must return before the release has had time to run. */
        clock_t start = clock();
        while (atomic_load(&g_close_rc) == -1 && clock() - start < 10 * CLOCKS_PER_SEC) {
        }
        return Check(atomic_load(&g_close_rc), "close inside") ? 0 : 1;
    }
    int wanted_bit = first ? 2 : 1;
    moxsm_region* r = NULL;
    int waited = 0;
    if (!Check(moxsm_open(MOXSM_MEMORY_TYPE_CONTROL, 16, &r), "open")) return 1;
    if (!Check(moxsm_watch(r, 10, OnChange, &wanted_bit), "watch")) return 1;
    printf("ready\n");
    fflush(stdout);
    if (first && !Check(moxsm_set(r, 0, 1, 1), "set")) return 1;
    while (!atomic_load(&g_seen) && waited < 10000) {
        SleepMs(10);
        waited += 10;
    }
    if (!atomic_load(&g_seen)) {
        printf("timeout\n");
        return 1;
    }
    if (!first && !Check(moxsm_set(r, 0, 2, 1), "set")) return 1;
    printf("seen\n");
    fflush(stdout);
    if (!Check(moxsm_unwatch(r), "unwatch") || !Check(moxsm_close(r), "close")) return 1;
    return 0;
}
