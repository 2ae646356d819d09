// The camera's watchdog code against softdog. The driver is loaded with
// soft_noboot=1: a time-out is written to the kernel log instead of
// rebooting the machine, so the test can see it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "common/clock.h"
#include "common/watchdog.h"
#include "platform/watchdog.h"

namespace {

constexpr const char *kSysfs = "/sys/class/watchdog/watchdog0/";
constexpr const char *kTimeoutMessage = "softdog: Triggered";
constexpr int kKmsgRecordMax = 1024;

std::string Attribute(const char *name) {
    std::ifstream in(std::string(kSysfs) + name);
    std::string value;
    in >> value;
    return value;
}

// The kernel log from the moment of construction on.
class KernelLog {
public:
    KernelLog() : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0) lseek(fd_, 0, SEEK_END);
    }
    ~KernelLog() {
        if (fd_ >= 0) close(fd_);
    }
    KernelLog(const KernelLog &) = delete;
    KernelLog &operator=(const KernelLog &) = delete;

    bool ok() const { return fd_ >= 0; }
    // True when a record written since the last call contains text.
    bool Saw(const char *text) {
        bool seen = false;
        char record[kKmsgRecordMax];
        for (;;) {
            ssize_t n = read(fd_, record, sizeof record - 1);
            if (n < 0 && errno == EPIPE) continue;  // overwritten records
            if (n <= 0) break;
            record[n] = '\0';
            if (std::strstr(record, text)) seen = true;
        }
        return seen;
    }

private:
    int fd_;
};

void SleepMs(int ms) { Common_Sleep(ms / 1000, (ms % 1000) * 1000); }

TEST(KernelWatchdogTest, SeamRequestsReachTheDriver) {
    ASSERT_EQ(Attribute("identity"), "Software") << "softdog is not watchdog0";
    EXPECT_EQ(Platform_Watchdog_Request(PLATFORM_WDT_SET_TIMEOUT, 7), 0);
    EXPECT_EQ(Attribute("timeout"), "7");
    EXPECT_EQ(Platform_Watchdog_Request(PLATFORM_WDT_ENABLE, 0), 0);
    EXPECT_EQ(Attribute("state"), "active");
    EXPECT_EQ(Platform_Watchdog_Request(PLATFORM_WDT_KEEPALIVE, 0), 0);
    EXPECT_EQ(Attribute("state"), "active");
    EXPECT_EQ(Platform_Watchdog_Request(PLATFORM_WDT_DISABLE, 0), 0);
    EXPECT_EQ(Attribute("state"), "inactive");
    // A time-out the driver cannot take comes back as its error number.
    EXPECT_EQ(Platform_Watchdog_Request(PLATFORM_WDT_SET_TIMEOUT, 0), EINVAL);
    EXPECT_EQ(Platform_Watchdog_Request(PLATFORM_WDT_SET_TIMEOUT, 70000), EINVAL);
    EXPECT_EQ(Attribute("timeout"), "7");
    EXPECT_EQ(Platform_Watchdog_Request(PLATFORM_WDT_DISABLE, 0), 0);
}

TEST(KernelWatchdogTest, KeepAliveHoldsOffTheTimeOutUntilItStops) {
    KernelLog log;
    ASSERT_TRUE(log.ok());
    // Margins wide enough for a guest that a busy host leaves waiting.
    ASSERT_EQ(Wtdg_SetTime(8), 0);  // the driver's time-out becomes 4 s
    EXPECT_EQ(Attribute("timeout"), "4");
    ASSERT_EQ(Wtdg_Start(), 0);
    for (int i = 0; i < 12; ++i) {
        SleepMs(500);
        ASSERT_EQ(Wtdg_Feed(), 0);
    }
    EXPECT_FALSE(log.Saw(kTimeoutMessage)) << "timed out while fed";
    SleepMs(6000);
    EXPECT_TRUE(log.Saw(kTimeoutMessage)) << "no time-out without keep-alive";
    EXPECT_EQ(Wtdg_Stop(), 0);
    EXPECT_EQ(Attribute("state"), "inactive");
}

TEST(KernelWatchdogTest, StoppedWatchdogStaysQuiet) {
    KernelLog log;
    ASSERT_TRUE(log.ok());
    ASSERT_EQ(Wtdg_SetTime(2), 0);  // 1 s
    ASSERT_EQ(Wtdg_Start(), 0);
    ASSERT_EQ(Wtdg_Stop(), 0);
    SleepMs(2500);
    EXPECT_FALSE(log.Saw(kTimeoutMessage));
}

}  // namespace
