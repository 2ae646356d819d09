// The camera's flash: the kernel's partition list "/proc/mtd" and the MTD
// character devices "/dev/mtdN". Offsets reach MEMGETBADBLOCK and
// MEMSETBADBLOCK as 64-bit values and the data calls as 64-bit file
// positions, so that a 32-bit camera addresses every byte of a partition.
#include "platform/flash.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr const char *kPartitionList = "/proc/mtd";
constexpr int kListLineMax = 256;

int Fail(int error) {
    errno = error;
    return -1;
}

// One line of the list: mtdN: <size hex> <erase size hex> "<name>". A
// name too long for the record is left empty rather than cut, so that no
// lookup by name matches a partition it does not name.
bool ParseLine(const char *line, PlatformFlashPartition *out) {
    unsigned size = 0;
    unsigned eraseSize = 0;
    int number = -1;
    int consumed = 0;
    if (std::sscanf(line, "mtd%d: %x %x %n", &number, &size, &eraseSize, &consumed) != 3 ||
        consumed == 0 || number < 0)
        return false;
    const char *open = std::strchr(line + consumed, '"');
    const char *close = open ? std::strrchr(open + 1, '"') : nullptr;
    if (!close) return false;
    out->number = number;
    out->size = size;
    out->eraseSize = eraseSize;
    size_t length = static_cast<size_t>(close - open - 1);
    if (length >= sizeof out->name) length = 0;
    std::memcpy(out->name, open + 1, length);
    out->name[length] = '\0';
    return true;
}

}  // namespace

struct PlatformFlash {
    int fd = -1;
};

int Platform_Flash_List(PlatformFlashPartition *partitions, int max) {
    FILE *list = std::fopen(kPartitionList, "re");
    if (!list) return -1;
    char line[kListLineMax];
    int count = 0;
    // The first line is the heading ("dev:    size   erasesize  name").
    bool heading = true;
    while (std::fgets(line, sizeof line, list)) {
        if (heading) {
            heading = false;
            continue;
        }
        PlatformFlashPartition entry{};
        if (!ParseLine(line, &entry)) continue;
        if (partitions && count < max) partitions[count] = entry;
        ++count;
    }
    std::fclose(list);
    return count;
}

PlatformFlash *Platform_Flash_Open(int number) {
    if (number < 0 || number >= PLATFORM_FLASH_MAX_DEVICES) {
        errno = ENODEV;
        return nullptr;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/dev/mtd%d", number);
    // Writes go to the chip before write() returns. A partition the
    // kernel keeps read-only still opens, for reading.
    int fd = open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    PlatformFlash *flash = new (std::nothrow) PlatformFlash;
    if (!flash) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    flash->fd = fd;
    return flash;
}

void Platform_Flash_Close(PlatformFlash *flash) {
    if (!flash) return;
    close(flash->fd);
    delete flash;
}

int Platform_Flash_GetInfo(PlatformFlash *flash, PlatformFlashInfo *info) {
    if (!flash || !info) return Fail(EINVAL);
    mtd_info_user mtd{};
    if (ioctl(flash->fd, MEMGETINFO, &mtd) != 0) return -1;
    info->type = mtd.type;
    info->size = mtd.size;
    info->eraseSize = mtd.erasesize;
    info->pageSize = mtd.writesize;
    return 0;
}

int Platform_Flash_Erase(PlatformFlash *flash, uint32_t offset) {
    if (!flash) return Fail(EINVAL);
    mtd_info_user mtd{};
    if (ioctl(flash->fd, MEMGETINFO, &mtd) != 0) return -1;
    if (mtd.erasesize == 0) return Fail(EINVAL);
    erase_info_user erase{};
    erase.start = offset;
    erase.length = mtd.erasesize;
    return ioctl(flash->fd, MEMERASE, &erase) == 0 ? 0 : -1;
}

int Platform_Flash_IsBad(PlatformFlash *flash, uint64_t offset) {
    if (!flash) return Fail(EINVAL);
    loff_t at = static_cast<loff_t>(offset);
    int result = ioctl(flash->fd, MEMGETBADBLOCK, &at);
    if (result < 0) return -1;
    return result > 0 ? 1 : 0;
}

int Platform_Flash_MarkBad(PlatformFlash *flash, uint64_t offset) {
    if (!flash) return Fail(EINVAL);
    loff_t at = static_cast<loff_t>(offset);
    return ioctl(flash->fd, MEMSETBADBLOCK, &at) == 0 ? 0 : -1;
}

ssize_t Platform_Flash_Read(PlatformFlash *flash, uint64_t offset, void *buffer, size_t length) {
    if (!flash || (!buffer && length)) return Fail(EINVAL);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread64(flash->fd, static_cast<char *>(buffer) + done, length - done,
                            static_cast<off64_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t Platform_Flash_Write(PlatformFlash *flash, uint64_t offset, const void *data,
                             size_t length) {
    if (!flash || (!data && length)) return Fail(EINVAL);
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite64(flash->fd, static_cast<const char *>(data) + done, length - done,
                             static_cast<off64_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
