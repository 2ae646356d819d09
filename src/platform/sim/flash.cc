// The host's flash: a simulated chip with a real chip's physics, kept in
// the files of flash_chip.h. Erasing sets a block to 0xFF; programming
// only clears bits (old & new), so writing over data that was not erased
// corrupts it as on a chip; NAND programs whole pages; bad blocks are
// never changed. The description is read when a partition is opened:
// faults injected later take effect at the next open. A power cut falls
// inside an erase or a write: what the chip did before it stays.
#include "platform/flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/sim/flash_chip.h"

// A chip erases and programs from nothing but the caller's buffer: the
// simulation's own buffers stay a page each, so that the agent's memory
// in the simulated camera is the agent's.
// Image bytes written per call when a block is erased.
inline constexpr size_t SIM_FLASH_ERASE_CHUNK = 4 * 1024;
// Image bytes read, ANDed with the data and written back at a time when a
// write is programmed.
inline constexpr size_t SIM_FLASH_PROGRAM_PIECE = 4 * 1024;
// A caller held by a power cut sleeps this long at a time, forever.
inline constexpr unsigned SIM_FLASH_HOLD_POLL_S = 1;

struct PlatformFlash {
    SimFlashPartition part;
    bool powerCut = false;  // the chip stops after a number of bytes
    bool powerCutHold = false;
    int fd = -1;            // the partition's image
    std::vector<unsigned char> scratch;
};

namespace {

int Fail(int error) {
    errno = error;
    return -1;
}

bool Contains(const std::vector<uint32_t> &list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

uint32_t BlockOf(const PlatformFlash *flash, uint64_t offset) {
    return static_cast<uint32_t>(offset - offset % flash->part.eraseSize);
}

bool IsBadBlock(const PlatformFlash *flash, uint32_t block) {
    return flash->part.nand && Contains(flash->part.badBlocks, block);
}

// A chip whose power was cut changes nothing any more.
bool PowerLost(const PlatformFlash *flash) {
    if (!flash->powerCut) return false;
    SimFlashChip chip;
    return SimFlash_Load(&chip) != 0 || (chip.powerCut && chip.powerLeft == 0);
}

// How much of an operation of want bytes the chip does before its power
// is cut; *cut tells that the cut falls inside it.
int Budget(const PlatformFlash *flash, uint32_t want, uint32_t *granted, bool *cut) {
    *granted = want;
    *cut = false;
    if (!flash->powerCut) return 0;
    if (SimFlash_TakePower(want, granted) != 0) return -1;
    *cut = *granted < want;
    return 0;
}

// The power is gone. With a held cut the caller never returns, as a
// processor without power runs no further; the camera's end takes it.
int PowerOff(const PlatformFlash *flash) {
    SimFlash_PowerOff();
    while (flash->powerCutHold) sleep(SIM_FLASH_HOLD_POLL_S);
    return Fail(EIO);
}

ssize_t ReadAll(int fd, uint64_t offset, void *buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done,
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int WriteAll(int fd, uint64_t offset, const void *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, static_cast<const char *>(data) + done, length - done,
                           static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? -1 : Fail(EIO);
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Programs length bytes at offset: every bit can only go from 1 to 0, and
// a byte of a block that goes bad keeps a flipped bit.
int Program(PlatformFlash *flash, uint32_t offset, const unsigned char *data, size_t length) {
    std::vector<unsigned char> &cells = flash->scratch;
    for (size_t done = 0; done < length;) {
        const size_t n = std::min(length - done, SIM_FLASH_PROGRAM_PIECE);
        const uint32_t at = offset + static_cast<uint32_t>(done);
        cells.resize(n);
        if (ReadAll(flash->fd, at, cells.data(), n) != static_cast<ssize_t>(n)) return Fail(EIO);
        for (size_t i = 0; i < n; ++i) cells[i] &= data[done + i];
        for (uint32_t weak : flash->part.goesBad) {
            if (weak >= at && weak - at < n) cells[weak - at] ^= 0x01;
        }
        if (WriteAll(flash->fd, at, cells.data(), n) != 0) return -1;
        done += n;
    }
    return 0;
}

}  // namespace

int Platform_Flash_List(PlatformFlashPartition *partitions, int max) {
    SimFlashChip chip;
    if (SimFlash_Load(&chip) != 0) return -1;
    int count = 0;
    for (const SimFlashPartition &part : chip.partitions) {
        if (partitions && count < max) {
            PlatformFlashPartition &out = partitions[count];
            out.number = part.number;
            out.size = part.size;
            out.eraseSize = part.eraseSize;
            std::snprintf(out.name, sizeof out.name, "%s", part.name.c_str());
        }
        ++count;
    }
    return count;
}

PlatformFlash *Platform_Flash_Open(int number) {
    SimFlashChip chip;
    if (SimFlash_Load(&chip) != 0) return nullptr;
    auto found = std::find_if(chip.partitions.begin(), chip.partitions.end(),
                              [number](const SimFlashPartition &p) { return p.number == number; });
    if (found == chip.partitions.end()) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = open(SimFlash_ImagePath(number).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(found->size)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    PlatformFlash *flash = new (std::nothrow) PlatformFlash;
    if (!flash) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    flash->part = std::move(*found);
    flash->powerCut = chip.powerCut;
    flash->powerCutHold = chip.powerCutHold;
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
    info->type = flash->part.nand  ? PLATFORM_FLASH_TYPE_NAND
                 : flash->part.ram ? PLATFORM_FLASH_TYPE_RAM
                                   : PLATFORM_FLASH_TYPE_NOR;
    info->size = flash->part.size;
    info->eraseSize = flash->part.eraseSize;
    info->pageSize = flash->part.pageSize;
    return 0;
}

int Platform_Flash_Erase(PlatformFlash *flash, uint32_t offset) {
    if (!flash) return Fail(EINVAL);
    const SimFlashPartition &part = flash->part;
    if (offset % part.eraseSize != 0 || offset >= part.size) return Fail(EINVAL);
    if (IsBadBlock(flash, offset)) return Fail(EIO);
    for (uint32_t at : part.eraseFail) {
        if (BlockOf(flash, at) == offset) return Fail(EIO);
    }
    // A cut inside an erase leaves the block half erased: its first bytes
    // 0xFF, the rest as it was.
    uint32_t length = 0;
    bool cut = false;
    if (Budget(flash, part.eraseSize, &length, &cut) != 0) return -1;
    static const std::vector<unsigned char> erased(SIM_FLASH_ERASE_CHUNK, 0xFF);
    for (uint32_t done = 0; done < length;) {
        size_t piece = std::min<size_t>(erased.size(), length - done);
        if (WriteAll(flash->fd, offset + done, erased.data(), piece) != 0) return -1;
        done += static_cast<uint32_t>(piece);
    }
    return cut ? PowerOff(flash) : 0;
}

int Platform_Flash_IsBad(PlatformFlash *flash, uint64_t offset) {
    if (!flash) return Fail(EINVAL);
    if (offset >= flash->part.size) return Fail(EINVAL);
    return IsBadBlock(flash, BlockOf(flash, offset)) ? 1 : 0;
}

int Platform_Flash_MarkBad(PlatformFlash *flash, uint64_t offset) {
    if (!flash) return Fail(EINVAL);
    if (offset >= flash->part.size) return Fail(EINVAL);
    if (!flash->part.nand) return Fail(EOPNOTSUPP);
    const uint32_t block = BlockOf(flash, offset);
    if (IsBadBlock(flash, block)) return 0;
    if (PowerLost(flash)) return PowerOff(flash);
    if (SimFlash_AddBadBlock(flash->part.number, block) != 0) return -1;
    flash->part.badBlocks.push_back(block);
    return 0;
}

ssize_t Platform_Flash_Read(PlatformFlash *flash, uint64_t offset, void *buffer, size_t length) {
    if (!flash || (!buffer && length)) return Fail(EINVAL);
    if (offset >= flash->part.size) return 0;
    length = std::min<uint64_t>(length, flash->part.size - offset);
    return ReadAll(flash->fd, offset, buffer, length);
}

ssize_t Platform_Flash_Write(PlatformFlash *flash, uint64_t offset, const void *data,
                             size_t length) {
    if (!flash || (!data && length)) return Fail(EINVAL);
    const SimFlashPartition &part = flash->part;
    if (offset >= part.size) return Fail(ENOSPC);
    length = std::min<uint64_t>(length, part.size - offset);
    if (length == 0) return 0;
    const uint32_t start = static_cast<uint32_t>(offset);
    if (part.nand && (start % part.pageSize != 0 || length % part.pageSize != 0))
        return Fail(EINVAL);
    for (uint64_t block = BlockOf(flash, start); block < start + length; block += part.eraseSize) {
        if (IsBadBlock(flash, static_cast<uint32_t>(block))) return Fail(EIO);
    }

    // Programming stops at the first page that fails, or where the power
    // is cut; what came before it is on the chip.
    size_t good = length;
    for (uint32_t at : part.writeFail) {
        if (at >= start && at - start < length)
            good = std::min<size_t>(good, at - at % part.pageSize - start);
    }
    const bool failed = good < length;
    uint32_t granted = 0;
    bool cut = false;
    if (Budget(flash, static_cast<uint32_t>(good), &granted, &cut) != 0) return -1;
    if (Program(flash, start, static_cast<const unsigned char *>(data), granted) != 0) return -1;
    if (cut) return PowerOff(flash);
    if (failed) return Fail(EIO);
    return static_cast<ssize_t>(length);
}
