/*
 * Performs one watchdog operation per call: it opens /dev/watchdog, issues the matching ioctl and
 * closes the device again. It returns -1 when the device cannot be opened, 0 on success, or the
 * errno of a failed ioctl, with EIO when errno was zero.
 */
#include "platform/watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr const char *kDevice = "/dev/watchdog";
}

int Platform_Watchdog_Request(PlatformWatchdogOp op, int value) {
    int fd = open(kDevice, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = -1;
    switch (op) {
        case PLATFORM_WDT_ENABLE: {
            int options = WDIOS_ENABLECARD;
            rc = ioctl(fd, WDIOC_SETOPTIONS, &options);
            break;
        }
        case PLATFORM_WDT_DISABLE: {
            int options = WDIOS_DISABLECARD;
            rc = ioctl(fd, WDIOC_SETOPTIONS, &options);
            break;
        }
        case PLATFORM_WDT_SET_TIMEOUT:
            rc = ioctl(fd, WDIOC_SETTIMEOUT, &value);
            break;
        case PLATFORM_WDT_KEEPALIVE:
            rc = ioctl(fd, WDIOC_KEEPALIVE, 0);
            break;
        // An unknown op issues no ioctl, so rc stays -1 and EINVAL is returned.
        default:
            errno = EINVAL;
            break;
    }
    int error = rc < 0 ? (errno ? errno : EIO) : 0;
    close(fd);
    return error;
}
