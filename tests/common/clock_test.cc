/*
 * Checks the clock helpers. It converts a Unix second count to calendar fields under a fixed UTC
 * zone, and checks that the second, millisecond, wall and local clocks agree with each other. It
 * also checks that a sleep moves the monotonic count forward and that the file-existence check
 * works. The calendar test saves the host's TZ and puts it back, so later tests keep the host's
 * zone.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "test_support.h"

TEST(Clock, CalendarFieldsFromSeconds) {
    const char *saved = std::getenv("TZ");
    // UTC0 fixes the zone so the expected hour does not depend on the host, and tzset makes the C
    // library read TZ again.
    setenv("TZ", "UTC0", 1);
    tzset();
    CommonTime t;
    // Filling the struct with a byte pattern shows which fields the conversion writes; any field
    // it skips keeps the pattern, as reserved does below.
    std::memset(&t, 0xee, sizeof t);
    // 2024-02-29 23:59:58 UTC, a Thursday, day 59 of a leap year.
    ASSERT_EQ(Common_Linux2CommonTime(1709251198, &t), 0);
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.day, 29);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.minute, 59);
    EXPECT_EQ(t.second, 58);
    EXPECT_EQ(t.reserved, 0xee) << "reserved is never set";
    EXPECT_EQ(t.dayOfWeek, 4);
    EXPECT_EQ(t.dayOfMonth, 29);
    EXPECT_EQ(t.dayOfYear, 59);
    EXPECT_EQ(Common_Linux2CommonTime(0, nullptr), -1);
    if (saved)
        setenv("TZ", saved, 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Clock, ClocksAgreeWithEachOtherAndTheMonotonicOneAdvances) {
    int seconds = -1, ms = -1;
    ASSERT_EQ(Common_GetSystemCount(&seconds, &ms), 0);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(Common_GetSystemCount(nullptr, nullptr), 0);
    int64_t before = Common_GetSystemCount64();
    EXPECT_GE(before / 1000, seconds);
    // After this sleep the 64-bit millisecond count must have moved by at least 20.
    Common_Sleep(0, 20000);
    EXPECT_GE(Common_GetSystemCount64() - before, 20);

    int wall = 0;
    ASSERT_EQ(Common_GetCurrentTime(&wall, &ms), 0);
    CommonTime now{};
    int64_t wallMs = Common_GetLocalTime(&now);
    // Wall seconds and local time are read moments apart and may fall on either side of a second
    // boundary, hence the tolerance of one.
    EXPECT_LE(wallMs / 1000 - wall, 1);
    EXPECT_GE(now.year, 2024);
    EXPECT_EQ(Common_GetLocalTime(nullptr) / 1000 >= wall, true);
}

TEST(File, ExistenceTest) {
    TempDir dir;
    EXPECT_EQ(Common_File_IsExist(dir.Path().c_str()), 1);
    EXPECT_EQ(Common_File_IsExist(dir.File("missing").c_str()), 0);
    EXPECT_EQ(Common_File_IsExist(nullptr), 0);
}
