#include "platform/factory_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int Platform_Factory_ReadFile(const char *path, PlatformFactoryItem item, char *buffer, int size) {
    if (!path) return PLATFORM_FACTORY_UNREADABLE;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // No file is a device without factory data; any other failure leaves
    // what it holds unknown.
    if (fd < 0) return errno == ENOENT ? PLATFORM_FACTORY_NO_DATA : PLATFORM_FACTORY_UNREADABLE;
    // One byte more than the data may hold tells a file too long from one
    // that just fits: what lies past the end must not go unseen.
    char text[PLATFORM_FACTORY_FILE_MAX + 1];
    int length = 0;
    bool failed = false;
    while (length <= PLATFORM_FACTORY_FILE_MAX) {
        ssize_t got = read(fd, text + length, static_cast<size_t>(PLATFORM_FACTORY_FILE_MAX + 1 - length));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failed = true;
        if (got <= 0) break;
        length += static_cast<int>(got);
    }
    close(fd);
    if (failed || length > PLATFORM_FACTORY_FILE_MAX) return PLATFORM_FACTORY_UNREADABLE;
    return Platform_Factory_Parse(text, length, item, buffer, size);
}

int Platform_Factory_ReadBoardNumber() {
    char value[PLATFORM_FACTORY_VALUE_MAX];
    if (Platform_Factory_Read(PLATFORM_FACTORY_BOARD_NUMBER, value, sizeof value) < 0) return -1;
    return Platform_Factory_ParseBoardNumber(value);
}
