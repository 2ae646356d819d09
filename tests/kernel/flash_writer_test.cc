// The partition writer against nandsim: by name from the kernel's own
// partition list, over a block created bad and a block whose writes fail,
// from memory and from a file, and a write that does not fit.
#include "upgrade/flash_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "kernel/nand.h"
#include "platform/flash.h"

namespace {

using namespace kernel_nand;

constexpr int kPartition = 1;  // a block created bad, one whose writes fail

std::vector<unsigned char> Pattern(size_t length, unsigned seed) {
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i / kPageSize * 5 + i * 11 + seed);
    return bytes;
}

// The partition's good blocks in order, read through the kernel, cut to
// length bytes.
std::vector<unsigned char> ReadGoodBlocks(size_t length) {
    std::vector<unsigned char> bytes;
    PlatformFlashHandle flash(Platform_Flash_Open(kPartition));
    if (!flash) return bytes;
    std::vector<unsigned char> block(kEraseSize);
    for (uint64_t at = 0; at < uint64_t{PartitionBlocks(kPartition)} * kEraseSize && bytes.size() < length;
         at += kEraseSize) {
        if (Platform_Flash_IsBad(flash.get(), at) != 0) continue;
        if (Platform_Flash_Read(flash.get(), at, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            return {};
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
    bytes.resize(std::min(bytes.size(), length));
    return bytes;
}

int IsBad(uint32_t block) {
    PlatformFlashHandle flash(Platform_Flash_Open(kPartition));
    return flash ? Platform_Flash_IsBad(flash.get(), OffsetIn(kPartition, block)) : -1;
}

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};

// Four blocks and a part page: enough to reach past both faulty blocks.
constexpr unsigned kSize = 4 * kEraseSize + 100;

// Either writer leaves the data on the good blocks in order, the last
// page padded with 0xFF, and the block whose write failed marked bad.
void ExpectWritten(const std::vector<unsigned char> &data) {
    std::vector<unsigned char> expected = data;
    expected.resize((data.size() + kPageSize - 1) / kPageSize * kPageSize, 0xFF);
    EXPECT_EQ(ReadGoodBlocks(expected.size()), expected);
    EXPECT_EQ(IsBad(kWriterBadBlock), 1);
    EXPECT_EQ(IsBad(kWriterWriteFailsBlock), 1) << "the block whose write failed is not marked";
}

TEST(KernelFlashWriterTest, FindsPartitionsByTheirWholeName) {
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum(PartitionName(kPartition).c_str()), kPartition);
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum(PartitionName(kPartitions - 1).c_str()), kPartitions - 1);
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum("NAND simulator partition"), -1);
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum("NAND simulator partition 1 "), -1);
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum(""), -1);
}

TEST(KernelFlashWriterTest, WritesFromMemoryByName) {
    std::vector<unsigned char> data = Pattern(kSize, 1);
    ASSERT_EQ(Zorv_update_Flash_WriteMtd_ByName(PartitionName(kPartition).c_str(), data.data(), kSize, 0, 0), 0);
    ExpectWritten(data);
}

TEST(KernelFlashWriterTest, WritesFromAFile) {
    std::vector<unsigned char> data = Pattern(kSize, 2);
    std::unique_ptr<FILE, FileCloser> file(std::tmpfile());
    ASSERT_TRUE(file);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file.get()), data.size());
    std::rewind(file.get());
    ASSERT_EQ(Zorv_update_Flash_WriteFileMtd(kPartition, file.get(), kSize, 0, 0), 0);
    ExpectWritten(data);
}

// A bad block leaves less room than the partition's size: refused before
// anything is erased.
TEST(KernelFlashWriterTest, RefusesAWriteThatDoesNotFitAndKeepsThePartition) {
    std::vector<unsigned char> before = ReadGoodBlocks(kEraseSize);
    ASSERT_EQ(before.size(), kEraseSize);
    const unsigned size = PartitionBlocks(kPartition) * kEraseSize;
    std::vector<unsigned char> data = Pattern(size, 3);
    EXPECT_EQ(Zorv_update_Flash_WriteMtd_ByName(PartitionName(kPartition).c_str(), data.data(), size, 0, 0), -1);
    EXPECT_EQ(ReadGoodBlocks(kEraseSize), before);
}

}  // namespace
