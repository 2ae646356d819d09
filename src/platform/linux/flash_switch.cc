/*
 * Writes value as decimal text with a newline to a sysfs attribute, returning 0 only when one
 * write took the whole text, else -1.
 */
#include "platform/flash_switch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {
constexpr const char *kAttribute = "/sys/devices/platform/jz-sfc/sfc_set_global";
}

int Platform_FlashSwitch_SetGlobal(int value) {
    int fd = ::open(kAttribute, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[16];
    int len = std::snprintf(text, sizeof text, "%d\n", value);
    ssize_t written = ::write(fd, text, static_cast<size_t>(len));
    ::close(fd);
    return written == len ? 0 : -1;
}
