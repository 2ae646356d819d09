// The raw partition image writer against nandsim: runs of good blocks
// across a created-bad block, a block whose erase fails and one whose
// write fails, and across the end of a partition.
#include "upgrade/rpuf_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "kernel/nand.h"
#include "platform/flash.h"

namespace {

using namespace kernel_nand;

constexpr int kPartition = 2;  // holds a bad block, the failing ones, and ends where 3 begins

void NoProgress(const char *, uint64_t) {}

constexpr uint64_t kNoLimit = UINT64_MAX;

// Erases and then copies data from address, as the installer runs a part.
int EraseAndCopy(uint64_t address, uint64_t eraseSize, FILE *file, uint64_t size) {
    RpuWriteBuffers buffers;
    uint64_t erasedEnd = 0;
    if (!buffers.Make() || FlashErase(address, eraseSize, kNoLimit, NoProgress, &erasedEnd) != 0) return -1;
    return FlashCopy(file, address, size, erasedEnd, kNoLimit, NoProgress, buffers);
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::vector<unsigned char> Pattern(size_t length, unsigned seed) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i / kPageSize * 7 + i * 13 + seed);
    return bytes;
}

File FileOf(const std::vector<unsigned char> &data) {
    File file(std::tmpfile());
    if (!file) return file;
    if (std::fwrite(data.data(), 1, data.size(), file.get()) != data.size()) return nullptr;
    std::rewind(file.get());
    return file;
}

uint64_t Linear(uint32_t block) { return uint64_t{block} * kEraseSize; }

int IsBad(uint32_t block) {
    const int index = PartitionOf(block);
    PlatformFlashHandle flash(Platform_Flash_Open(index));
    return flash ? Platform_Flash_IsBad(flash.get(), OffsetIn(index, block)) : -1;
}

std::vector<unsigned char> Slice(const std::vector<unsigned char> &data, size_t block) {
    auto from = data.begin() + static_cast<std::ptrdiff_t>(block * kEraseSize);
    return {from, from + kEraseSize};
}

// Erase and copy skip the created-bad block and mark the block whose
// erase fails; the data lands on the good blocks in order.
TEST(KernelRpufWriterTest, SkipsBadBlocksAndMarksAFailedErase) {
    const uint32_t first = PartitionStart(kPartition);  // 16; 17 bad, 20 fails to erase
    ASSERT_EQ(IsBad(kRawWriterBadBlock), 1);
    ASSERT_EQ(IsBad(kEraseFailsBlock), 0);
    constexpr size_t kBlocks = 5;
    std::vector<unsigned char> data = Pattern(kBlocks * kEraseSize - kPageSize / 2, 1);
    File file = FileOf(data);
    ASSERT_TRUE(file);
    ASSERT_EQ(EraseAndCopy(Linear(first), kBlocks * kEraseSize, file.get(), data.size()), 0);
    EXPECT_EQ(IsBad(kEraseFailsBlock), 1) << "failed erase not marked";

    data.resize(kBlocks * kEraseSize, 0xFF);  // the last page is padded
    const uint32_t expected[kBlocks] = {16, 18, 19, 21, 22};
    for (size_t i = 0; i < kBlocks; ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(ReadBlock(expected[i]), Slice(data, i));
    }
    EXPECT_EQ(IsBad(kRawWriterBadBlock), 1);
}

// A write the chip refuses marks the block and moves the data on.
TEST(KernelRpufWriterTest, MarksABlockWhoseWriteFailsAndMovesOn) {
    ASSERT_EQ(IsBad(kWriteFailsBlock), 0);
    std::vector<unsigned char> data = Pattern(kEraseSize, 2);
    File file = FileOf(data);
    ASSERT_TRUE(file);
    ASSERT_EQ(EraseAndCopy(Linear(kWriteFailsBlock), 2 * kEraseSize, file.get(), data.size()), 0);
    EXPECT_EQ(IsBad(kWriteFailsBlock), 1);
    EXPECT_EQ(ReadBlock(kWriteFailsBlock + 1), data);
}

TEST(KernelRpufWriterTest, RunsOnIntoTheNextPartition) {
    const uint32_t last = PartitionStart(kPartition + 1) - 1;
    std::vector<unsigned char> data = Pattern(2 * kEraseSize, 3);
    File file = FileOf(data);
    ASSERT_TRUE(file);
    ASSERT_EQ(EraseAndCopy(Linear(last), 2 * kEraseSize, file.get(), data.size()), 0);
    EXPECT_EQ(ReadBlock(last), Slice(data, 0));
    EXPECT_EQ(ReadBlock(last + 1), Slice(data, 1));
}

TEST(KernelRpufWriterTest, PartThatDoesNotFitIsRefusedUpFront) {
    const uint32_t lastBlock = kChipBlocks - 1;
    bool aligned = false;
    uint64_t end = 0;
    EXPECT_EQ(FlashFits(Linear(lastBlock), kEraseSize, &aligned, &end), 1);
    EXPECT_TRUE(aligned);
    EXPECT_EQ(FlashFits(Linear(lastBlock), kEraseSize + 1, &aligned, &end), 0);
    EXPECT_TRUE(aligned);
    EXPECT_EQ(FlashFits(Linear(lastBlock) + kPageSize, kPageSize, &aligned, &end), 0);
    EXPECT_FALSE(aligned);
    // Blocks created bad do not count as room, but are passed over.
    const uint32_t beforeBad = kRawWriterBadBlock - 1;
    EXPECT_EQ(FlashFits(Linear(beforeBad), 2 * kEraseSize, &aligned, &end), 1);
    EXPECT_EQ(end, Linear(kRawWriterBadBlock + 2));
}

}  // namespace
