// The NAND chip the tests expect of the kernel: nandsim's geometry, its
// partitions, the blocks created bad and the blocks made to fail. The
// virtual machine loads nandsim with the options kernel_test prints
// (--nandsim-options), so the chip and the tests share this one record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/flash.h"

namespace kernel_nand {

// 128 MiB, 2 KiB pages, 128 KiB erase blocks (the fourth ID byte says so).
inline constexpr const char *kIdBytes = "0xec,0xf1,0x00,0x15";
inline constexpr uint32_t kPageSize = 2048;
inline constexpr uint32_t kEraseSize = 128 * 1024;
inline constexpr uint32_t kPagesPerBlock = kEraseSize / kPageSize;
inline constexpr uint32_t kChipBlocks = 1024;

// Erase blocks per partition; nandsim gives the rest of the chip to one
// more partition, and names each "NAND simulator partition N".
inline constexpr uint32_t kPartitionBlocks[] = {8, 8, 16};
inline constexpr int kPartitions = 4;

// Chip-wide block numbers.
// Created bad: one for each writer's partition.
inline constexpr uint32_t kWriterBadBlock = 10;     // partition 1, the partition writer's
inline constexpr uint32_t kRawWriterBadBlock = 17;  // partition 2, the raw image writer's
inline constexpr uint32_t kInstallBadBlock = 41;    // partition 3, the image installer's
inline constexpr uint32_t kBadBlocks[] = {kWriterBadBlock, kRawWriterBadBlock, kInstallBadBlock};
inline constexpr uint32_t kEraseFailsBlock = 20;    // its first erase fails
// Every write to one page of these blocks fails. Not their first pages,
// which hold the bad block marker: marking the block bad must still work.
inline constexpr uint32_t kWriteFailsBlock = 24;        // for the raw image writer
inline constexpr uint32_t kWriterWriteFailsBlock = 12;  // for the partition writer
inline constexpr uint32_t kWriteFailsPageInBlock = 10;

inline std::string PartitionName(int index) { return "NAND simulator partition " + std::to_string(index); }

inline uint32_t PartitionStart(int index) {
    uint32_t start = 0;
    for (int i = 0; i < index; ++i) start += kPartitionBlocks[i];
    return start;
}
inline uint32_t PartitionBlocks(int index) {
    return index < static_cast<int>(std::size(kPartitionBlocks)) ? kPartitionBlocks[index]
                                                                   : kChipBlocks - PartitionStart(index);
}
inline int PartitionOf(uint32_t block) {
    int index = 0;
    while (index + 1 < kPartitions && block >= PartitionStart(index + 1)) ++index;
    return index;
}
// Byte offset of a chip-wide block in the partition holding it.
inline uint64_t OffsetIn(int index, uint32_t block) { return uint64_t{block - PartitionStart(index)} * kEraseSize; }

// One chip-wide block as the kernel reads it; empty when it cannot be read.
inline std::vector<unsigned char> ReadBlock(uint32_t block) {
    const int index = PartitionOf(block);
    PlatformFlashHandle flash(Platform_Flash_Open(index));
    std::vector<unsigned char> bytes(kEraseSize);
    if (!flash || Platform_Flash_Read(flash.get(), OffsetIn(index, block), bytes.data(), bytes.size()) !=
                      static_cast<ssize_t>(bytes.size()))
        bytes.clear();
    return bytes;
}

inline void PrintOptions(FILE *out) {
    std::fprintf(out, "id_bytes=%s parts=", kIdBytes);
    for (size_t i = 0; i < std::size(kPartitionBlocks); ++i)
        std::fprintf(out, "%s%u", i ? "," : "", kPartitionBlocks[i]);
    std::fprintf(out, " badblocks=");
    for (size_t i = 0; i < std::size(kBadBlocks); ++i) std::fprintf(out, "%s%u", i ? "," : "", kBadBlocks[i]);
    std::fprintf(out, " weakblocks=%u:0 weakpages=%u:0,%u:0\n", kEraseFailsBlock,
                 kWriteFailsBlock * kPagesPerBlock + kWriteFailsPageInBlock,
                 kWriterWriteFailsBlock * kPagesPerBlock + kWriteFailsPageInBlock);
}

}  // namespace kernel_nand
