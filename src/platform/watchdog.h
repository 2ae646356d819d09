// Platform seam: the hardware watchdog. The camera drives /dev/watchdog;
// the host build records every request in an event log that tests read.
#pragma once

enum PlatformWatchdogOp {
    PLATFORM_WDT_ENABLE,
    PLATFORM_WDT_DISABLE,
    PLATFORM_WDT_SET_TIMEOUT,
    PLATFORM_WDT_KEEPALIVE,
};

// Opens the device, issues one request, closes it. Returns -1 (errno set)
// when the device cannot be opened, the driver's error number when it
// refused the request, 0 otherwise.
int Platform_Watchdog_Request(PlatformWatchdogOp op, int value);
