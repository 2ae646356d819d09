// Sleeping, wall and monotonic clocks, calendar fields, file existence.
#pragma once

#include <cstdint>
#include <ctime>

// A time broken into local calendar fields.
struct CommonTime {
    uint16_t year;  // four digits
    uint8_t month;  // 1..12
    uint8_t day;    // 1..31
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t reserved;   // never set
    uint8_t dayOfWeek;  // 0 = Sunday
    uint8_t dayOfMonth;
    uint16_t dayOfYear;  // 0..365
};

void Common_Sleep(int seconds, int microseconds);
// Wall clock: seconds since 1970 and milliseconds within the second.
int Common_GetCurrentTime(int *seconds, int *milliseconds);
// Monotonic clock: seconds and milliseconds within the second.
int Common_GetSystemCount(int *seconds, int *milliseconds);
// Monotonic clock in milliseconds; measures every time-out.
int64_t Common_GetSystemCount64();
struct tm *Common_LocalTime_r(const time_t *when, struct tm *out);
int Common_Linux2CommonTime(time_t seconds, CommonTime *out);
// Fills out (if given) from the wall clock; returns it in ms since 1970.
int64_t Common_GetLocalTime(CommonTime *out);

// 1 if the path exists, else 0.
int Common_File_IsExist(const char *path);
