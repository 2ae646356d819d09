#include "upgrade/rpuf_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "upgrade/mtd_map.h"

namespace {

constexpr int kWriteRetryPauseUs = 1000;  // after an interrupted write

struct BlockFree {
    void operator()(unsigned char *block) const { TIDE_FREE(block); }
};
using BlockBuffer = std::unique_ptr<unsigned char, BlockFree>;

// Room for one erase block of the largest kind on the flash.
uint32_t largestEraseBlock() {
    uint32_t largest = 0;
    for (int i = 0; const RpuMtdEntry *e = rpuf_MtdEntry(i); ++i) {
        if (e->info.eraseSize > largest) largest = e->info.eraseSize;
    }
    return largest;
}

BlockBuffer allocBlock(uint32_t size) {
    BlockBuffer block(static_cast<unsigned char *>(size > 0 && size <= INT32_MAX ? TIDE_MALLOC(static_cast<int>(size))
                                                                                 : nullptr));
    if (!block) LOG_ERROR("malloc failed size=0x%x.\n", size);
    return block;
}

bool readWhole(FILE *file, unsigned char *buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        size_t got = std::fread(buffer + done, 1, length - done, file);
        if (got == 0) return false;
        done += got;
    }
    return true;
}

bool writeBlock(MtdCursor &cursor, const unsigned char *data, size_t length) {
    for (;;) {
        ssize_t done = Platform_Flash_Write(cursor.device(), cursor.offset(), data, length);
        if (done < 0 && errno == EINTR) {
            Common_Sleep(0, kWriteRetryPauseUs);
            continue;
        }
        if (done == static_cast<ssize_t>(length)) return true;
        int err = done < 0 ? errno : EIO;
        LOG_ERROR("Write failed(%d). mtdIndex=%d. devFdSeek=0x%llx. writeLen=0x%zx.\n", err, cursor.number(),
                  static_cast<unsigned long long>(cursor.offset()), length);
        LOG_ERROR("%s\n", std::strerror(err));
        return false;
    }
}

// A write the chip took without complaint can still leave other bytes:
// over unerased cells, or on a worn block.
bool readsBack(MtdCursor &cursor, const unsigned char *data, unsigned char *check, size_t length) {
    ssize_t got = Platform_Flash_Read(cursor.device(), cursor.offset(), check, length);
    if (got == static_cast<ssize_t>(length) && std::memcmp(check, data, length) == 0) return true;
    LOG_ERROR("Verify failed. mtdIndex=%d. devFdSeek=0x%llx. writeLen=0x%zx.\n", cursor.number(),
              static_cast<unsigned long long>(cursor.offset()), length);
    return false;
}

bool eraseBlock(MtdCursor &cursor) {
    if (Platform_Flash_Erase(cursor.device(), static_cast<uint32_t>(cursor.offset())) == 0) return true;
    int err = errno;
    LOG_ERROR("Erase [%s][0x%llx] failed. errno=%d(%s)\n", cursor.name(),
              static_cast<unsigned long long>(cursor.offset()), err, std::strerror(err));
    return false;
}

// Moves onto the next good block the part may use: 1 there, 0 at the end
// of the flash, -1 (logged) where the next part's blocks begin or when
// the flash could not be asked.
int settle(MtdCursor &cursor, uint64_t limit) {
    const int good = cursor.SettleOnGoodBlock(false);
    if (good <= 0 || cursor.linear() + cursor.info().eraseSize <= limit) return good;
    LOG_ERROR("Block at 0x%llx belongs to the next part.\n", static_cast<unsigned long long>(cursor.linear()));
    return -1;
}

}  // namespace

int FlashErase(uint64_t address, uint64_t size, uint64_t limit, RpuProgressFn progress, uint64_t *erasedEnd) {
    MtdCursor cursor;
    if (!cursor.Seek(address)) return -1;
    uint64_t done = 0;
    while (done < size) {
        int good = settle(cursor, limit);
        if (good <= 0) {
            if (good == 0) LOG_ERROR("Not find such mtd info at pos=0x%llx\n", static_cast<unsigned long long>(address));
            return -1;
        }
        if (!eraseBlock(cursor)) {
            // Nothing may be written over a block left half erased.
            if (!cursor.nand() || !cursor.MarkBad()) return -1;
            cursor.Advance();
            continue;
        }
        const uint64_t step = std::min<uint64_t>(cursor.info().eraseSize, size - done);
        progress("Erasing", step);
        done += step;
        cursor.Advance();
    }
    *erasedEnd = cursor.linear();
    return 0;
}

RpuWriteBuffers::~RpuWriteBuffers() {
    TIDE_FREE(data_);
    TIDE_FREE(check_);
}

bool RpuWriteBuffers::Make() {
    if (data_ && check_) return true;
    const uint32_t blockSize = largestEraseBlock();
    BlockBuffer data = allocBlock(blockSize);
    BlockBuffer check = allocBlock(blockSize);
    if (!data || !check) return false;
    data_ = data.release();
    check_ = check.release();
    return true;
}

int FlashCopy(FILE *file, uint64_t address, uint64_t size, uint64_t erasedEnd, uint64_t limit,
              RpuProgressFn progress, const RpuWriteBuffers &buffers) {
    MtdCursor cursor;
    if (!cursor.Seek(address)) return -1;
    unsigned char *data = buffers.data();
    unsigned char *check = buffers.check();
    if (!data || !check) return -1;

    uint64_t done = 0;
    size_t held = 0;           // bytes of the file in data, not yet on the flash
    bool replacing = false;    // data moved past a marked block: erase before writing
    while (done < size) {
        int good = settle(cursor, limit);
        if (good <= 0) {
            if (good == 0) LOG_ERROR("No space enough.\n");
            return -1;
        }
        const PlatformFlashInfo &info = cursor.info();
        // Only a block this part erased may be marked for failing: one it
        // did not erase fails for the bits it still holds, not for wear.
        const bool erasedHere = replacing || cursor.linear() < erasedEnd;
        if (erasedEnd != 0 && !erasedHere) {
            LOG_ERROR("Part data at 0x%llx lands past the blocks the part erased.\n",
                      static_cast<unsigned long long>(cursor.linear()));
            return -1;
        }
        if (held == 0) {
            held = static_cast<size_t>(std::min<uint64_t>(info.eraseSize, size - done));
            if (!readWhole(file, data, held)) {
                LOG_ERROR("Read data error.\n");
                return -1;
            }
        }
        // Data read for a larger block, moved on into a partition of
        // smaller ones, goes out one block at a time.
        const size_t piece = std::min<size_t>(held, info.eraseSize);
        size_t length = piece;
        if (cursor.nand() && info.pageSize > 1 && length % info.pageSize != 0) {
            // NAND programs whole pages; the rest of the last one stays erased.
            const size_t padded = length + (info.pageSize - length % info.pageSize);
            std::memset(data + length, 0xFF, padded - length);
            length = padded;
        }
        bool written = (!replacing || eraseBlock(cursor)) && writeBlock(cursor, data, length) &&
                       readsBack(cursor, data, check, length);
        if (!written) {
            if (!cursor.nand() || !erasedHere || !cursor.MarkBad()) return -1;
            cursor.Advance();
            replacing = true;
            continue;
        }
        progress("Writing", piece);
        done += piece;
        held -= piece;
        std::memmove(data, data + piece, held);
        cursor.Advance();
    }
    return 0;
}

int FlashFits(uint64_t address, uint64_t size, bool *aligned, uint64_t *end) {
    MtdCursor cursor;
    *aligned = false;
    if (!cursor.Seek(address)) return 0;
    uint64_t base = 0;
    int index = 0;
    GetMtdFlashInfo(static_cast<int64_t>(address), nullptr, &index, &base);
    *aligned = base % cursor.info().eraseSize == 0;
    if (!*aligned) return 0;
    uint64_t done = 0;
    while (done < size) {
        int good = cursor.SettleOnGoodBlock(true);
        if (good <= 0) return good;
        done += std::min<uint64_t>(cursor.info().eraseSize, size - done);
        cursor.Advance();
    }
    *end = cursor.linear();
    return 1;
}
