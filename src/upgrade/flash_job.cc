#include "upgrade/flash_job.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "platform/flash.h"
#include "upgrade/flash_writer_state.h"

// Messages go out under the public operation's name, whichever helper
// writes them, so that a log reader finds them where the caller stands.
#define FLASH_LOG(function, level, tag, ...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), (level), __LINE__, (function), (tag), __VA_ARGS__)
#define JOB_ERROR(...) FLASH_LOG(op_, COMMON_LOG_ERROR, "[ERROR]", __VA_ARGS__)
#define JOB_WARN(...) FLASH_LOG(op_, COMMON_LOG_WARN, "[WARN ]", __VA_ARGS__)

namespace {

constexpr const char *kWriteMtd = "Zorv_update_Flash_WriteMtd";
constexpr const char *kWriteFileMtd = "Zorv_update_Flash_WriteFileMtd";
constexpr const char *kNextGood = "next_good_eraseblock";
constexpr int kDevicePathMax = 24;  // "/dev/mtd" and a number

struct BufferFree {
    void operator()(unsigned char *block) const { TIDE_FREE(block); }
};
using Buffer = std::unique_ptr<unsigned char, BufferFree>;

Buffer Allocate(uint64_t size) {
    if (size == 0 || size > INT32_MAX) return Buffer();
    return Buffer(static_cast<unsigned char *>(TIDE_MALLOC(static_cast<int>(size))));
}

uint64_t RoundUp(uint64_t value, uint32_t unit) { return unit <= 1 ? value : (value + unit - 1) / unit * unit; }

// Counts the bytes erased and written since the last pause, across both
// phases, and sleeps when a step is passed. Erasing (and the file writer)
// pause once more than a step has gone by, writing from memory once a
// step is reached.
class Pacer {
public:
    void Add(uint32_t bytes, bool atStep) {
        since_ += bytes;
        if (since_ > FLASH_WRITER_PAUSE_EVERY || (atStep && since_ == FLASH_WRITER_PAUSE_EVERY)) {
            since_ = 0;
            FlashWriter_State().pauses.fetch_add(1, std::memory_order_relaxed);
            Common_Sleep(0, FLASH_WRITER_PAUSE_US);
        }
    }

private:
    uint64_t since_ = 0;
};

class Job {
public:
    Job(FlashJobSource source, int number, unsigned size, unsigned startPos, unsigned eraseLen)
        : source_(source),
          op_(source == FlashJobSource::Memory ? kWriteMtd : kWriteFileMtd),
          number_(number),
          size_(size),
          startPos_(startPos),
          eraseLen_(eraseLen),
          state_(FlashWriter_State()) {}

    int Run(const unsigned char *data, FILE *file) {
        state_.isNand.store(0);
        state_.totalsize.store(size_);
        int result = Body(data, file);
        device_.reset();
        state_.writesize.store(0);
        state_.eraseblock.store(0);
        return result;
    }

private:
    bool memory() const { return source_ == FlashJobSource::Memory; }
    uint32_t eraseSize() const { return info_.eraseSize; }
    uint32_t pageSize() const { return info_.pageSize; }

    int Body(const unsigned char *data, FILE *file) {
        if (Open() != 0 || Check() != 0) return -1;
        // Nothing to write from is known before anything is erased.
        if (size_ > 0 && (memory() ? data == nullptr : file == nullptr)) {
            JOB_ERROR("No data to write %u bytes from.\n", size_);
            return -1;
        }
        // Every buffer the writing needs is taken before the first erase:
        // short of memory, the partition is left as it was instead of
        // erased and never written.
        if (size_ > 0 && AllocateBuffers() != 0) {
            JOB_ERROR("Malloc memory failed.\n");
            return -1;
        }
        if ((memory() ? EraseRange() : EraseGoodBlocks()) != 0) return -1;
        state_.writesize.store(0);
        if (size_ == 0) {
            JOB_ERROR(memory() ? "No data to Write.\n" : "No data to Write\n");
            return 0;
        }
        return WriteUnits(data, file);
    }

    int Open() {
        std::snprintf(path_, sizeof path_, "/dev/mtd%d", number_);
        device_.reset(Platform_Flash_Open(number_));
        if (!device_) {
            JOB_ERROR("Device open err : device = %s, ret = %d.\n", path_, -1);
            return -1;
        }
        if (Platform_Flash_GetInfo(device_.get(), &info_) != 0) {
            JOB_ERROR(memory() ? "This doesn't seem to be a valid MTD flash device :%s ret = %d\n"
                               : "This doesn't seem to be a valid MTD flash device :%s ret = %d.\n",
                      path_, -1);
            return -1;
        }
        nand_ = info_.type == PLATFORM_FLASH_TYPE_NAND;
        state_.isNand.store(nand_ ? 1 : 0);
        // Geometry the loops below divide by is checked with the type.
        const bool known = info_.type == PLATFORM_FLASH_TYPE_NOR || nand_;
        if (!known || info_.eraseSize == 0 || info_.pageSize == 0 || info_.eraseSize % info_.pageSize != 0 ||
            info_.size % info_.eraseSize != 0) {
            JOB_ERROR("This doesn't seem to be a valid MTD flash device :%s type = %d ret = %d\n", path_,
                      info_.type, 0);
            return -1;
        }
        return 0;
    }

    int Check() {
        if (size_ > info_.size) {
            JOB_ERROR("Size %d won't fit into %s : device size = %d\n", size_, path_, info_.size);
            return -1;
        }
        if (startPos_ % eraseSize() != 0 || startPos_ > info_.size) {
            JOB_ERROR("Start pos %d won't fit into %s : device size = %d\n", startPos_, path_, info_.size);
            return -1;
        }
        if (eraseLen_ % eraseSize() != 0 || eraseLen_ > info_.size - startPos_) {
            JOB_ERROR("Erase pos %d won't fit into %s : device size = %d\n", startPos_, path_, info_.size);
            return -1;
        }
        // The data must fit in the good blocks left from the start, or the
        // partition would be erased only to fail half-way.
        uint64_t good = 0;
        for (uint64_t at = startPos_; at < info_.size; at += eraseSize()) {
            if (nand_) {
                int bad = Platform_Flash_IsBad(device_.get(), at);
                if (bad < 0) {
                    std::perror("ioctl(MEMGETBADBLOCK)");
                    return -1;
                }
                if (bad) continue;
            }
            good += eraseSize();
        }
        if (RoundUp(size_, pageSize()) > good) {
            JOB_ERROR("Size %u won't fit into %s : %llu bytes in good blocks from 0x%x\n", size_, path_,
                      static_cast<unsigned long long>(good), startPos_);
            return -1;
        }
        erased_ = Allocate(info_.size / eraseSize());
        if (!erased_) return -1;
        std::memset(erased_.get(), 0, info_.size / eraseSize());
        return 0;
    }

    uint32_t BlocksInRange() const {
        const uint64_t range = eraseLen_ ? eraseLen_ : info_.size - startPos_;
        return static_cast<uint32_t>(range / eraseSize());
    }
    void NoteErased(uint64_t at) { erased_.get()[at / eraseSize()] = 1; }
    bool ErasedHere(uint64_t at) const { return erased_.get()[at / eraseSize()] != 0; }

    // From memory: exactly the range asked for; a bad block in it is
    // skipped and uses up its place.
    int EraseRange() {
        const uint32_t blocks = BlocksInRange();
        state_.eraseblock.store(0);
        state_.blocks.store(blocks);
        uint64_t at = startPos_;
        for (uint32_t i = 1; i <= blocks; ++i, at += eraseSize()) {
            bool skip = false;
            if (nand_) {
                int bad = Platform_Flash_IsBad(device_.get(), at);
                if (bad < 0) {
                    std::perror("ioctl(MEMGETBADBLOCK)");
                    return -1;
                }
                if (bad) {
                    JOB_ERROR("Bad block at %x block(s) from %x will be skipped\n", i, static_cast<unsigned>(at));
                    skip = true;
                }
            }
            if (!skip) {
                if (Platform_Flash_Erase(device_.get(), static_cast<uint32_t>(at)) != 0) {
                    JOB_ERROR("While erasing blocks 0x%.8x-0x%.8x on %s: %s\n", static_cast<unsigned>(at),
                              static_cast<unsigned>(at + eraseSize()), path_, std::strerror(errno));
                    return -1;
                }
                NoteErased(at);
            }
            state_.eraseblock.store(i);
            pacer_.Add(eraseSize(), false);
        }
        return 0;
    }

    // From a file: as many good blocks as the range holds, a bad one
    // replaced by the next good one.
    int EraseGoodBlocks() {
        const uint32_t blocks = BlocksInRange();
        state_.eraseblock.store(0);
        state_.blocks.store(blocks);
        uint64_t at = startPos_;
        uint32_t done = 0;
        while (done < blocks && at < info_.size) {
            if (nand_) {
                at = NextGoodBlock(at);
                if (at >= info_.size) break;
            }
            if (Platform_Flash_Erase(device_.get(), static_cast<uint32_t>(at)) != 0) {
                const int error = errno;
                JOB_ERROR("Erase [%s][0x%x] failed. errno=%d(%s)\n", path_, static_cast<unsigned>(at), error,
                          std::strerror(error));
                // Its old bits would be ANDed into whatever is written
                // there: the block is never written.
                if (!nand_ || GiveUpBlock(at, true) != 0) return -1;
                at += eraseSize();
                continue;
            }
            NoteErased(at);
            at += eraseSize();
            state_.eraseblock.store(++done);
            pacer_.Add(eraseSize(), false);
        }
        return 0;
    }

    uint64_t NextGoodBlock(uint64_t offset) {
        while (offset < info_.size) {
            if (Platform_Flash_IsBad(device_.get(), offset) == 0) return offset;
            FLASH_LOG(kNextGood, COMMON_LOG_DEBUG, "[DEBUG]", "Skipping bad block at 0x%08x\n",
                      static_cast<unsigned>(offset));
            offset += eraseSize();
        }
        FLASH_LOG(kNextGood, COMMON_LOG_ERROR, "[ERROR]", "Not enough space in MTD device");
        return offset;
    }

    // Moves at onto a good block (NAND) at or after it. 0, or -1 when the
    // partition ends first or cannot be asked.
    int Settle(uint64_t *at) {
        if (nand_ && memory()) {
            while (*at < info_.size) {
                int bad = Platform_Flash_IsBad(device_.get(), *at);
                if (bad < 0) {
                    std::perror("ioctl(MEMGETBADBLOCK)");
                    return -1;
                }
                if (!bad) break;
                JOB_ERROR("Bad block from %x will be skipped.\n", static_cast<unsigned>(*at));
                *at += eraseSize();
            }
        } else if (nand_ && *at < info_.size) {
            const uint64_t good = NextGoodBlock(*at);
            if (good != *at) JOB_WARN("skip %x to %x\n", static_cast<unsigned>(*at), static_cast<unsigned>(good));
            *at = good;
        }
        if (*at >= info_.size) {
            JOB_ERROR("No good block left in %s for the data at 0x%x\n", path_, static_cast<unsigned>(*at));
            return -1;
        }
        return 0;
    }

    // A NAND block that failed: marked bad so that no later write or
    // reader uses it, and its data moves on to the next good block. 0 to
    // move on, -1 to give up: the boot block of device 0 is never marked,
    // and a block this call did not erase failed for that, not for wear.
    int GiveUpBlock(uint64_t at, bool eraseFailed) {
        const uint64_t block = at - at % eraseSize();
        if (!eraseFailed && !ErasedHere(block)) {
            JOB_ERROR("Block at 0x%08x of %s was not erased by this write: not marked bad\n",
                      static_cast<unsigned>(block), path_);
            return -1;
        }
        JOB_ERROR("Marking block at %08lx bad\n", static_cast<unsigned long>(at));
        if (number_ == 0 && block == 0) return -1;
        if (Platform_Flash_MarkBad(device_.get(), at) != 0) JOB_ERROR("MEMSETBADBLOCK");
        return 0;
    }

    // One erase block on NAND, one chunk on NOR: what is written and read
    // back at a time.
    uint32_t Chunk() const {
        return nand_ ? pageSize() : std::max(pageSize(), FLASH_WRITER_NOR_CHUNK_MAX / pageSize() * pageSize());
    }
    uint32_t Unit() const { return nand_ ? eraseSize() : Chunk(); }

    int AllocateBuffers() {
        const uint32_t unit = Unit();
        if (!memory()) {
            fileBuffer_ = Allocate(std::min<uint64_t>(unit, RoundUp(size_, pageSize())));
            if (!fileBuffer_) return -1;
        }
        pageBuffer_ = Allocate(pageSize());
        verify_ = Allocate(std::min<uint64_t>(unit, FLASH_WRITER_VERIFY_PIECE));
        if (!pageBuffer_ || !verify_) return -1;
        verifySize_ = static_cast<uint32_t>(std::min<uint64_t>(unit, FLASH_WRITER_VERIFY_PIECE));
        return 0;
    }

    // Writes the data in units (one erase block on NAND, one chunk on
    // NOR), each read back before the next; a NAND unit that fails is
    // written again, whole, in the next good block.
    int WriteUnits(const unsigned char *data, FILE *file) {
        const uint32_t page = pageSize();
        const uint32_t chunk = Chunk();
        const uint32_t unit = Unit();

        uint64_t at = startPos_;
        uint64_t done = 0;
        while (done < size_) {
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(size_ - done, unit));
            const unsigned char *bytes = data ? data + done : nullptr;
            if (!memory()) {
                if (!ReadFile(file, fileBuffer_.get(), length, at)) return -1;
                bytes = fileBuffer_.get();
            }
            for (;;) {
                if (Settle(&at) != 0) return -1;
                if (PutUnit(at, bytes, length, chunk) == 0) break;
                if (!nand_ || GiveUpBlock(at, false) != 0) return -1;
                at += eraseSize();
            }
            at += nand_ ? eraseSize() : RoundUp(length, page);
            done += length;
        }
        return 0;
    }

    bool ReadFile(FILE *file, unsigned char *buffer, uint32_t length, uint64_t at) {
        const uint64_t padded = RoundUp(length, pageSize());
        std::memset(buffer + length, 0xFF, padded - length);
        size_t got = 0;
        while (got < length) {
            size_t n = std::fread(buffer + got, 1, length - got, file);
            if (n == 0) break;
            got += n;
        }
        if (got != length) {
            JOB_ERROR("ReadFile err. ReadPos=%x WritePos=%x\n", static_cast<unsigned>(std::ftell(file)),
                      static_cast<unsigned>(at));
            return false;
        }
        return true;
    }

    // Programs length bytes at at (padded with 0xFF to whole pages) in
    // chunks, then reads them back. 0, or -1 (logged) with the progress
    // counted for this unit taken back.
    int PutUnit(uint64_t at, const unsigned char *bytes, uint32_t length, uint32_t chunk) {
        const uint32_t page = pageSize();
        const uint32_t padded = static_cast<uint32_t>(RoundUp(length, page));
        // From memory, whole pages go straight from the caller's data and
        // only a partial last page is copied; a file's unit is padded already.
        const uint32_t whole = memory() ? length / page * page : padded;
        uint32_t written = 0;
        for (uint32_t off = 0; off < padded;) {
            const unsigned char *from = bytes + off;
            uint32_t n = std::min(chunk, whole - off);
            if (off >= whole) {
                n = page;
                std::memset(pageBuffer_.get(), 0xFF, page);
                std::memcpy(pageBuffer_.get(), bytes + off, length - off);
                from = pageBuffer_.get();
            }
            if (WriteChunk(at + off, from, n) != 0) {
                state_.writesize.fetch_sub(written);
                return -1;
            }
            written += n;
            off += n;
            state_.writesize.fetch_add(n);
            pacer_.Add(n, memory());
        }
        if (state_.readBack.load(std::memory_order_relaxed) && !ReadBack(at, bytes, length, padded)) {
            state_.writesize.fetch_sub(written);
            return -1;
        }
        return 0;
    }

    int WriteChunk(uint64_t at, const unsigned char *from, uint32_t n) {
        const ssize_t put = Platform_Flash_Write(device_.get(), at, from, n);
        if (put == static_cast<ssize_t>(n)) return 0;
        const unsigned done = state_.writesize.load();
        if (put > 0) {
            JOB_ERROR("Short write count returned while writing to x%08x-0x%08x on %s: %d/%d bytes written to "
                      "flash\n",
                      done, done + n, path_, static_cast<int>(done + put), size_);
        } else if (memory()) {
            JOB_ERROR("While writing data to 0x%08x-0x%08x on %s\n", done, done + n, path_);
        } else {
            std::printf("Failed to write to 0x%08x-0x%08x on %s\n", done, done + n, path_);
            std::fflush(stdout);
        }
        return -1;
    }

    // Reads back what was just programmed: the data, then 0xFF up to the
    // page. A difference is a failed write, with its offset logged.
    bool ReadBack(uint64_t at, const unsigned char *bytes, uint32_t length, uint32_t padded) {
        unsigned char *got = verify_.get();
        for (uint32_t off = 0; off < padded;) {
            const uint32_t n = std::min(verifySize_, padded - off);
            if (Platform_Flash_Read(device_.get(), at + off, got, n) != static_cast<ssize_t>(n)) {
                JOB_ERROR("Reading back 0x%08x-0x%08x of %s failed\n", static_cast<unsigned>(at + off),
                          static_cast<unsigned>(at + off + n), path_);
                return false;
            }
            const uint32_t data = off < length ? std::min(n, length - off) : 0;
            uint32_t bad = n;
            if (std::memcmp(got, bytes + off, data) != 0) {
                bad = static_cast<uint32_t>(std::mismatch(got, got + data, bytes + off).first - got);
            } else {
                const unsigned char *tail = std::find_if(got + data, got + n, [](unsigned char c) { return c != 0xFF; });
                bad = static_cast<uint32_t>(tail - got);
            }
            if (bad < n) {
                JOB_ERROR("Read back of %s differs from what was written at 0x%08x\n", path_,
                          static_cast<unsigned>(at + off + bad));
                return false;
            }
            off += n;
        }
        return true;
    }

    const FlashJobSource source_;
    const char *const op_;
    const int number_;
    const unsigned size_;
    const unsigned startPos_;
    const unsigned eraseLen_;
    FlashWriterState &state_;
    char path_[kDevicePathMax] = {};
    PlatformFlashHandle device_;
    PlatformFlashInfo info_{};
    bool nand_ = false;
    Buffer erased_;  // one byte per erase block: 1 once this call erased it
    Buffer fileBuffer_;  // from a file: one unit read ahead of its write
    Buffer pageBuffer_;
    Buffer verify_;
    uint32_t verifySize_ = 0;
    Pacer pacer_;
};

}  // namespace

int FlashJob_Run(FlashJobSource source, int mtdNum, const unsigned char *data, FILE *file, unsigned size,
                 unsigned startPos, unsigned eraseLen) {
    Job job(source, mtdNum, size, startPos, eraseLen);
    return job.Run(data, file);
}
