#include "platform/watchdog.h"

int Platform_Watchdog_Request(PlatformWatchdogOp, int) { return -1; }
