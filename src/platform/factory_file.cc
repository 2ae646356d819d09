#include "platform/factory_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int Platform_Factory_ReadFile(const char *path, PlatformFactoryItem item, char *buffer, int size) {
    if (!path) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[PLATFORM_FACTORY_FILE_MAX];
    int length = 0;
    while (length < PLATFORM_FACTORY_FILE_MAX) {
        ssize_t got = read(fd, text + length, static_cast<size_t>(PLATFORM_FACTORY_FILE_MAX - length));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<int>(got);
    }
    close(fd);
    return Platform_Factory_Parse(text, length, item, buffer, size);
}

int Platform_Factory_ReadBoardNumber() {
    char value[PLATFORM_FACTORY_VALUE_MAX];
    if (Platform_Factory_Read(PLATFORM_FACTORY_BOARD_NUMBER, value, sizeof value) < 0) return -1;
    return Platform_Factory_ParseBoardNumber(value);
}
