#include "common/watchdog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/watchdog.h"

namespace {

constexpr const char *kWatchdogDevice = "/dev/watchdog";

const char *OpName(PlatformWatchdogOp op) {
    switch (op) {
        case PLATFORM_WDT_ENABLE:
            return "wdt_enable";
        case PLATFORM_WDT_DISABLE:
            return "wdt_disable";
        case PLATFORM_WDT_SET_TIMEOUT:
            return "wdt_set_timeout";
        case PLATFORM_WDT_KEEPALIVE:
            return "wdt_keep_alive";
    }
    return "wdt_unknown";
}

// Every operation opens the device anew: nothing stays open between calls,
// so no descriptor is left for a child process or a crash to hold.
int Wtdg_Control(PlatformWatchdogOp op, int value) {
    int rc = Platform_Watchdog_Request(op, value);
    if (rc < 0) {
        std::printf("open wtdg ko fail:%s\n", kWatchdogDevice);
        std::fflush(stdout);
        return -1;
    }
    if (rc > 0) {
        std::printf("err(%s,%d): %s\n", OpName(op), __LINE__, std::strerror(rc));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int Wtdg_Start() {
    return Wtdg_Control(PLATFORM_WDT_ENABLE, 0);
}
int Wtdg_Stop() {
    return Wtdg_Control(PLATFORM_WDT_DISABLE, 0);
}
int Wtdg_SetTime(int seconds) {
    return Wtdg_Control(PLATFORM_WDT_SET_TIMEOUT, seconds / 2);
}
int Wtdg_Feed() {
    return Wtdg_Control(PLATFORM_WDT_KEEPALIVE, 0);
}
