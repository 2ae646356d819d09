/*
 * Builds, on first use, a table of the usable NOR and NAND partitions and treats them as one
 * address range laid end to end in table order. GetMtdFlashInfo maps a linear position to a table
 * index and an offset. MtdCursor opens the partition at that index, aligns to an erase block and
 * walks good blocks, moving to the next table entry when one runs out. Positions are sums of the
 * kept sizes only, so skipped devices take no room in the range.
 */
#include "upgrade/mtd_map.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace {

// Table indices are dense and stop matching device numbers once a device is skipped.
struct MtdTable {
    bool built = false;
    int count = 0;
    RpuMtdEntry entries[PLATFORM_FLASH_MAX_DEVICES];
};

// Built and read by the upgrade task thread only.
MtdTable g_table;

void buildTable() {
    // Reset before the scan, so a rebuild after rpuf_ForgetMtdTable keeps no old entries.
    g_table = MtdTable{};
    g_table.built = true;
    for (int number = 0; number < PLATFORM_FLASH_MAX_DEVICES; ++number) {
        PlatformFlashHandle device(Platform_Flash_Open(number));
        // The scan ends at the first number that will not open; a device whose info cannot be read
        // is skipped instead.
        if (!device) break;
        PlatformFlashInfo info{};
        if (Platform_Flash_GetInfo(device.get(), &info) != 0) {
            int err = errno;
            LOG_ERROR("Open device [/dev/mtd%d] failed. errno=%d(%s)\n", number, err, std::strerror(err));
            continue;
        }
        LOG_DEBUG("mtd%d info: type=%d(%s) size=%u esize=%u wsize=%u\n", number, info.type,
                  info.type == PLATFORM_FLASH_TYPE_NAND ? "NANDFLASH" : "?", info.size, info.eraseSize,
                  info.pageSize);
        if (info.type != PLATFORM_FLASH_TYPE_NOR && info.type != PLATFORM_FLASH_TYPE_NAND) continue;
        // Keeping only nonzero erase sizes is what lets Seek take a remainder without dividing by
        // zero.
        if (info.eraseSize == 0) continue;  // nothing could be erased or addressed in it
        g_table.entries[g_table.count++] = RpuMtdEntry{number, info};
    }
}

const MtdTable &table() {
    if (!g_table.built) buildTable();
    return g_table;
}

}  // namespace

int GetMtdFlashInfo(int64_t position, RpuMtdEntry *entry, int *index, uint64_t *offset) {
    if (position < 0) return -1;
    const MtdTable &t = table();
    uint64_t base = 0;
    for (int i = 0; i < t.count; ++i) {
        const uint64_t size = t.entries[i].info.size;
        // Example: with sizes 0x100000 and 0x200000, position 0x180000 passes the first
        // partition's end, so it resolves to index 1, offset 0x80000.
        if (static_cast<uint64_t>(position) < base + size) {
            if (entry) *entry = t.entries[i];
            if (index) *index = i;
            if (offset) *offset = static_cast<uint64_t>(position) - base;
            return 0;
        }
        base += size;
    }
    return -1;
}

const RpuMtdEntry *rpuf_MtdEntry(int index) {
    const MtdTable &t = table();
    return index >= 0 && index < t.count ? &t.entries[index] : nullptr;
}

void rpuf_ForgetMtdTable() { g_table.built = false; }

bool MtdCursor::Open(int index) {
    const RpuMtdEntry *entry = rpuf_MtdEntry(index);
    if (!entry) return false;
    index_ = index;
    entry_ = *entry;
    offset_ = 0;
    base_ = 0;
    // Sums the same sizes as GetMtdFlashInfo, so linear() agrees with the positions it resolves.
    for (int i = 0; i < index; ++i) base_ += rpuf_MtdEntry(i)->info.size;
    std::snprintf(path_, sizeof path_, "/dev/mtd%d", entry_.number);
    device_.reset(Platform_Flash_Open(entry_.number));
    if (!device_) {
        int err = errno;
        LOG_ERROR("Open [%s] failed.errno=%d(%s)\n", path_, err, std::strerror(err));
        return false;
    }
    return true;
}

bool MtdCursor::Seek(uint64_t address) {
    int index = -1;
    uint64_t offset = 0;
    if (address > INT64_MAX || GetMtdFlashInfo(static_cast<int64_t>(address), nullptr, &index, &offset) != 0) {
        LOG_ERROR("Not find such mtd info at pos=0x%llx\n", static_cast<unsigned long long>(address));
        return false;
    }
    if (!Open(index)) return false;
    // Example: with erase size 0x20000, an offset of 0x81234 becomes 0x80000.
    offset_ = offset - offset % entry_.info.eraseSize;
    return true;
}

int MtdCursor::SettleOnGoodBlock(bool quiet) {
    for (;;) {
        bool skipped = false;
        while (offset_ < entry_.info.size) {
            // Blocks that are not NAND are never queried and count as good.
            if (!nand()) return 1;
            int bad = Platform_Flash_IsBad(device_.get(), offset_);
            if (bad == 0) return 1;
            if (bad < 0) {
                int err = errno;
                LOG_ERROR("Bad block query [%s][0x%llx] failed. errno=%d(%s)\n", path_,
                          static_cast<unsigned long long>(offset_), err, std::strerror(err));
                return -1;
            }
            if (!quiet) std::printf("Skipping bad block at 0x%08llx\n", static_cast<unsigned long long>(offset_));
            skipped = true;
            offset_ += entry_.info.eraseSize;
        }
        if (skipped && !quiet) std::printf("Not enough space in MTD device\n");
        // The run goes on at the start of the next partition, not at the
        // linear address of the bytes done: bad blocks left this one short.
        if (!rpuf_MtdEntry(index_ + 1)) return 0;
        // Open resets the offset to 0, so the search continues from the next partition's first
        // block.
        if (!Open(index_ + 1)) return -1;
    }
}

bool MtdCursor::MarkBad() {
    if (entry_.number == 0 && offset_ == 0) {
        LOG_ERROR("The first block of %s is never marked bad.\n", path_);
        return false;
    }
    LOG_ERROR("Marking block at %08llx bad\n", static_cast<unsigned long long>(offset_));
    // A failed mark is only logged; true still means the block was not the protected one.
    if (Platform_Flash_MarkBad(device_.get(), offset_) != 0) LOG_ERROR("MEMSETBADBLOCK");
    return true;
}
