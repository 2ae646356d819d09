// The host's watchdog: every request becomes one line of
// $TIDE_SIM_ROOT/watchdog.log ("enable", "disable", "timeout N",
// "keepalive"). The device is unopenable while the root is missing or the
// file watchdog.disabled exists in it.
#include "platform/watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string SimRoot() {
    const char *root = std::getenv("TIDE_SIM_ROOT");
    return (root && *root) ? root : "/sim";
}

}  // namespace

int Platform_Watchdog_Request(PlatformWatchdogOp op, int value) {
    const std::string root = SimRoot();
    if (access(root.c_str(), F_OK) != 0) return -1;
    if (access((root + "/watchdog.disabled").c_str(), F_OK) == 0) {
        errno = ENODEV;
        return -1;
    }
    char line[32];
    switch (op) {
        case PLATFORM_WDT_ENABLE:
            std::snprintf(line, sizeof line, "enable\n");
            break;
        case PLATFORM_WDT_DISABLE:
            std::snprintf(line, sizeof line, "disable\n");
            break;
        case PLATFORM_WDT_SET_TIMEOUT:
            std::snprintf(line, sizeof line, "timeout %d\n", value);
            break;
        case PLATFORM_WDT_KEEPALIVE:
            std::snprintf(line, sizeof line, "keepalive\n");
            break;
        default:
            return EINVAL;
    }
    int fd =
        open((root + "/watchdog.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // One write per line: concurrent writers never interleave within a line.
    std::string_view text(line);
    ssize_t written = write(fd, text.data(), text.size());
    int error = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
    close(fd);
    return error;
}
