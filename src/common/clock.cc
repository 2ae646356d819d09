/*
 * Wraps POSIX time calls in a few helpers: a sleep that finishes its whole span despite signals,
 * the wall-clock time, and a monotonic count in seconds and milliseconds. It also provides a
 * broken-down local time and a file existence check.
 */
#include "common/clock.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace {
// Spans shorter than this sleep with nanosleep, which keeps sub-tick precision.
constexpr int64_t kUsleepMinimumUs = 10000;
}  // namespace

void Common_Sleep(int seconds, int microseconds) {
    if (seconds < 0) seconds = 0;
    if (microseconds < 0) microseconds = 0;
    if (microseconds == 0) {
        // sleep() returns early on a signal; finish the span like the other paths would.
        unsigned left = static_cast<unsigned>(seconds);
        while (left > 0) left = sleep(left);
        return;
    }
    int64_t total = static_cast<int64_t>(seconds) * 1000000 + microseconds;
    if (total >= kUsleepMinimumUs) {
        // usleep takes less than a second per call on some C libraries.
        while (total > 0) {
            // For example, Common_Sleep(2, 500000) gives 2500000 µs, slept as 999999, 999999 and
            // then 500002.
            int64_t step = total > 999999 ? 999999 : total;
            usleep(static_cast<useconds_t>(step));
            total -= step;
        }
        return;
    }
    // Only spans under 10 ms reach this point; for example, (0, 5000) sleeps 5000000 ns. On EINTR,
    // nanosleep stores the remainder back in span, and the loop sleeps that remainder.
    timespec span{0, static_cast<long>(total) * 1000};
    while (nanosleep(&span, &span) != 0 && errno == EINTR) {
    }
}

int Common_GetCurrentTime(int *seconds, int *milliseconds) {
    timeval now{};
    gettimeofday(&now, nullptr);
    if (seconds) *seconds = static_cast<int>(now.tv_sec);
    if (milliseconds) *milliseconds = static_cast<int>(now.tv_usec / 1000);
    return 0;
}

// Monotonic, so it is unaffected by changes to the wall clock that Common_GetCurrentTime reads.
int Common_GetSystemCount(int *seconds, int *milliseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (seconds) *seconds = static_cast<int>(now.tv_sec);
    if (milliseconds) *milliseconds = static_cast<int>(now.tv_nsec / 1000000);
    return 0;
}

int64_t Common_GetSystemCount64() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 5 s and 250000000 ns give 5250.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct tm *Common_LocalTime_r(const time_t *when, struct tm *out) {
    if (!when || !out) return nullptr;
    return localtime_r(when, out);
}

int Common_Linux2CommonTime(time_t seconds, CommonTime *out) {
    if (!out) return -1;
    struct tm local {};
    if (!localtime_r(&seconds, &local)) return -1;
    // tm counts years from 1900 and months from 0; dayOfYear stays 0-based as tm_yday gives it,
    // and dayOfWeek counts Sunday as 0.
    out->year = static_cast<uint16_t>(local.tm_year + 1900);
    out->month = static_cast<uint8_t>(local.tm_mon + 1);
    out->day = static_cast<uint8_t>(local.tm_mday);
    out->hour = static_cast<uint8_t>(local.tm_hour);
    out->minute = static_cast<uint8_t>(local.tm_min);
    out->second = static_cast<uint8_t>(local.tm_sec);
    out->dayOfWeek = static_cast<uint8_t>(local.tm_wday);
    out->dayOfMonth = static_cast<uint8_t>(local.tm_mday);
    out->dayOfYear = static_cast<uint16_t>(local.tm_yday);
    return 0;
}

int64_t Common_GetLocalTime(CommonTime *out) {
    timeval now{};
    gettimeofday(&now, nullptr);
    if (out) Common_Linux2CommonTime(now.tv_sec, out);
    // Returns milliseconds since the epoch, whether or not out is given.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int Common_File_IsExist(const char *path) {
    if (!path) return 0;
    // Any failure of access gives 0, not only a missing file.
    return access(path, F_OK) == 0 ? 1 : 0;
}
