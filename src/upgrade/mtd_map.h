// The flash as one linear address space: the NOR and NAND partitions laid
// end to end in device-number order, and a cursor that walks their good
// erase blocks from an address on, crossing into the next partition when
// one is used up.
#pragma once

#include <cstdint>

#include "platform/flash.h"

struct RpuMtdEntry {
    int number;  // the N of "/dev/mtdN"
    PlatformFlashInfo info;
};

// Scans the devices once per process (device numbers from 0 up to the
// first that cannot be opened) and keeps the NOR and NAND ones.
// Resolves a linear position: 0, or -1 when no partition holds it.
int GetMtdFlashInfo(int64_t position, RpuMtdEntry *entry, int *index, uint64_t *offset);
// The kept entry at index, or null past the last.
const RpuMtdEntry *rpuf_MtdEntry(int index);
// Scans again on next use. For tests, whose simulated chips come and go.
void rpuf_ForgetMtdTable();

class MtdCursor {
public:
    // Opens the partition holding address, at the start of the erase block
    // holding it. False (logged) when no partition holds it or it cannot be
    // opened.
    bool Seek(uint64_t address);
    // Moves past bad blocks to a good one, in this or following
    // partitions: 1 when on a good block, 0 at the end of the flash, -1
    // when a partition could not be asked or opened.
    int SettleOnGoodBlock(bool quiet);
    void Advance() { offset_ += info().eraseSize; }
    // The position in the partitions laid end to end.
    uint64_t linear() const { return base_ + offset_; }
    // Marks the current block bad, except the first block of device 0,
    // which holds the boot loader: false then.
    bool MarkBad();

    PlatformFlash *device() const { return device_.get(); }
    const PlatformFlashInfo &info() const { return entry_.info; }
    int number() const { return entry_.number; }
    uint64_t offset() const { return offset_; }
    bool nand() const { return entry_.info.type == PLATFORM_FLASH_TYPE_NAND; }
    const char *name() const { return path_; }

private:
    bool Open(int index);

    int index_ = -1;
    RpuMtdEntry entry_{};
    uint64_t offset_ = 0;
    uint64_t base_ = 0;  // linear address of the partition's start
    PlatformFlashHandle device_;
    char path_[24] = {};
};
