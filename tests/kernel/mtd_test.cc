// The camera's flash seam against the kernel's own MTD layer: what the
// simulated chip promises must hold for the driver the camera runs on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kernel/nand.h"
#include "platform/flash.h"

namespace {

using namespace kernel_nand;

// 2^32 bytes. Added to a real offset it leaves the low 32 bits unchanged, so cutting the sum to 32
// bits turns it back into that offset.
constexpr uint64_t kBeyond32Bits = uint64_t{1} << 32;

std::vector<unsigned char> Pattern(size_t length, unsigned seed) {
    std::vector<unsigned char> bytes(length);
    // Each byte depends on its index, its 256-byte run number and the seed, e.g. index 1 with seed
    // 7 gives 38.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed) ^ (i >> 8));
    return bytes;
}

class KernelMtdTest : public ::testing::Test {
protected:
    // Every test starts from the platform's partition list, which must have exactly kPartitions
    // entries. A fatal failure here keeps the test body from running.
    void SetUp() override {
        PlatformFlashPartition list[PLATFORM_FLASH_MAX_DEVICES];
        int count = Platform_Flash_List(list, PLATFORM_FLASH_MAX_DEVICES);
        ASSERT_EQ(count, kPartitions) << "nandsim's partitions are not listed";
        partitions_.assign(list, list + count);
    }
    // Opens the partition at this index in listed order and fills info. Its failures are only
    // EXPECTs, so callers ASSERT on the returned handle before using it.
    PlatformFlashHandle Open(int index, PlatformFlashInfo *info) {
        PlatformFlashHandle flash(Platform_Flash_Open(partitions_[index].number));
        EXPECT_TRUE(flash) << std::strerror(errno);
        if (flash) {
            EXPECT_EQ(Platform_Flash_GetInfo(flash.get(), info), 0) << std::strerror(errno);
        }
        return flash;
    }

    std::vector<PlatformFlashPartition> partitions_;
};

TEST_F(KernelMtdTest, ListAndInfoAgreeWithTheDriver) {
    for (int i = 0; i < kPartitions; ++i) {
        const PlatformFlashPartition &p = partitions_[i];
        SCOPED_TRACE(p.name);
        // Partitions are listed in device-number order from 0 to kPartitions - 1, each as large as
        // its block count times kEraseSize.
        EXPECT_EQ(p.number, i);
        EXPECT_EQ(p.name, PartitionName(i));
        EXPECT_EQ(p.size, PartitionBlocks(i) * kEraseSize);
        EXPECT_EQ(p.eraseSize, kEraseSize);
        PlatformFlashInfo info{};
        PlatformFlashHandle flash = Open(i, &info);
        ASSERT_TRUE(flash);
        EXPECT_EQ(info.type, PLATFORM_FLASH_TYPE_NAND);
        EXPECT_EQ(info.size, p.size);
        EXPECT_EQ(info.eraseSize, p.eraseSize);
        EXPECT_EQ(info.pageSize, kPageSize);
    }
    // The writers scan device numbers up to the first that does not open.
    errno = 0;
    EXPECT_EQ(Platform_Flash_Open(kPartitions), nullptr);
    EXPECT_NE(errno, 0);
}

TEST_F(KernelMtdTest, EraseWriteAndReadBack) {
    PlatformFlashInfo info{};
    PlatformFlashHandle flash = Open(0, &info);
    ASSERT_TRUE(flash);
    // An offset of one erase size is the start of the second block.
    const uint64_t block = info.eraseSize;  // the second block
    ASSERT_EQ(Platform_Flash_Erase(flash.get(), static_cast<uint32_t>(block)), 0) << std::strerror(errno);

    std::vector<unsigned char> got(info.eraseSize);
    ASSERT_EQ(Platform_Flash_Read(flash.get(), block, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, std::vector<unsigned char>(info.eraseSize, 0xFF)) << "erased block is not blank";

    // Three pages from the block's second page on; the rest stays blank.
    std::vector<unsigned char> data = Pattern(3 * info.pageSize, 7);
    // The data covers pages 1 to 3 of the block, so page 0, the byte at 4 * pageSize just after
    // the data, and the block's last byte must still read 0xFF.
    ASSERT_EQ(Platform_Flash_Write(flash.get(), block + info.pageSize, data.data(), data.size()),
              static_cast<ssize_t>(data.size()))
        << std::strerror(errno);
    ASSERT_EQ(Platform_Flash_Read(flash.get(), block, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + info.pageSize));
    EXPECT_EQ(got[0], 0xFF);
    EXPECT_EQ(got[4 * info.pageSize], 0xFF);
    EXPECT_EQ(got.back(), 0xFF);

    // Reopened, the data is still there: it reached the chip.
    flash.reset();
    flash = Open(0, &info);
    ASSERT_TRUE(flash);
    std::vector<unsigned char> again(data.size());
    ASSERT_EQ(Platform_Flash_Read(flash.get(), block + info.pageSize, again.data(), again.size()),
              static_cast<ssize_t>(again.size()));
    EXPECT_EQ(again, data);

    // Erasing again blanks it.
    ASSERT_EQ(Platform_Flash_Erase(flash.get(), static_cast<uint32_t>(block)), 0);
    ASSERT_EQ(Platform_Flash_Read(flash.get(), block, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, std::vector<unsigned char>(info.eraseSize, 0xFF));
}

// The kernel takes a short last page (the rest stays erased) but no write
// that starts off a page boundary.
TEST_F(KernelMtdTest, NandWritesStartOnPageBoundaries) {
    PlatformFlashInfo info{};
    PlatformFlashHandle flash = Open(0, &info);
    ASSERT_TRUE(flash);
    const uint64_t block = 2 * uint64_t{info.eraseSize};
    ASSERT_EQ(Platform_Flash_Erase(flash.get(), static_cast<uint32_t>(block)), 0);
    std::vector<unsigned char> data = Pattern(info.pageSize, 3);
    errno = 0;
    // A write starting one byte into the page is refused with EINVAL.
    EXPECT_EQ(Platform_Flash_Write(flash.get(), block + 1, data.data(), data.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    const size_t half = data.size() / 2;
    // Half a page from the boundary is accepted in full, and the page's second half reads back as
    // 0xFF.
    ASSERT_EQ(Platform_Flash_Write(flash.get(), block, data.data(), half), static_cast<ssize_t>(half));
    std::vector<unsigned char> got(info.pageSize);
    ASSERT_EQ(Platform_Flash_Read(flash.get(), block, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(half), data.begin()));
    EXPECT_EQ(got[half], 0xFF);
    EXPECT_EQ(got.back(), 0xFF);
}

TEST_F(KernelMtdTest, PreMarkedBadBlocksAreReportedAndRefuseErase) {
    for (uint32_t bad : kBadBlocks) {
        // Each bad block number is mapped to its partition and checked by its offset from that
        // partition's start.
        int index = PartitionOf(bad);
        const uint64_t offset = OffsetIn(index, bad);
        SCOPED_TRACE(partitions_[index].name);
        PlatformFlashInfo info{};
        PlatformFlashHandle flash = Open(index, &info);
        ASSERT_TRUE(flash);
        EXPECT_EQ(Platform_Flash_IsBad(flash.get(), offset), 1);
        // Any offset inside the block reports it bad, while the blocks on either side report good
        // where they exist.
        EXPECT_EQ(Platform_Flash_IsBad(flash.get(), offset + info.eraseSize - 1), 1) << "same block, last byte";
        if (offset + info.eraseSize < info.size) {
            EXPECT_EQ(Platform_Flash_IsBad(flash.get(), offset + info.eraseSize), 0);
        }
        if (offset > 0) {
            EXPECT_EQ(Platform_Flash_IsBad(flash.get(), offset - info.eraseSize), 0);
        }
        errno = 0;
        // Erasing a block marked bad fails with EIO.
        EXPECT_EQ(Platform_Flash_Erase(flash.get(), static_cast<uint32_t>(offset)), -1);
        EXPECT_EQ(errno, EIO);
    }
}

TEST_F(KernelMtdTest, MarkedBadStaysBad) {
    PlatformFlashInfo info{};
    PlatformFlashHandle flash = Open(1, &info);
    ASSERT_TRUE(flash);
    // Partition 1's last block, which must be good before it is marked.
    const uint64_t last = info.size - info.eraseSize;
    ASSERT_EQ(Platform_Flash_IsBad(flash.get(), last), 0);
    // Marking by an offset one page into the block marks the whole block and no other.
    ASSERT_EQ(Platform_Flash_MarkBad(flash.get(), last + info.pageSize), 0) << std::strerror(errno);
    EXPECT_EQ(Platform_Flash_IsBad(flash.get(), last), 1);
    EXPECT_EQ(Platform_Flash_IsBad(flash.get(), last - info.eraseSize), 0);
    flash.reset();
    flash = Open(1, &info);
    ASSERT_TRUE(flash);
    // The mark survives closing and reopening.
    EXPECT_EQ(Platform_Flash_IsBad(flash.get(), last), 1) << "mark lost on reopening";
}

// Offsets travel as 64-bit values: one cut to 32 bits would land on the
// partition's first block instead of being refused.
TEST_F(KernelMtdTest, OffsetsPastFourGigabytesAreNotCutShort) {
    const int index = PartitionOf(kBadBlocks[0]);
    const uint64_t badOffset = OffsetIn(index, kBadBlocks[0]);
    PlatformFlashInfo info{};
    PlatformFlashHandle flash = Open(index, &info);
    ASSERT_TRUE(flash);
    ASSERT_EQ(Platform_Flash_IsBad(flash.get(), badOffset), 1);
    errno = 0;
    // Cut to 32 bits, this offset would be the bad block and report 1. As a 64-bit value it lies
    // past the partition and is refused with EINVAL.
    EXPECT_EQ(Platform_Flash_IsBad(flash.get(), kBeyond32Bits + badOffset), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // Cut to 32 bits, this would mark the good block after the bad one; the check below shows that
    // block is still good.
    EXPECT_EQ(Platform_Flash_MarkBad(flash.get(), kBeyond32Bits + badOffset + info.eraseSize), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Platform_Flash_IsBad(flash.get(), badOffset + info.eraseSize), 0);

    PlatformFlashHandle first = Open(0, &info);
    ASSERT_TRUE(first);
    ASSERT_EQ(Platform_Flash_Erase(first.get(), 0), 0);
    std::vector<unsigned char> data = Pattern(info.pageSize, 11);
    // On partition 0, a write at 4 GiB must not succeed and a read there returns 0 bytes. Block 0,
    // erased above, must still be blank, where a cut offset would have written.
    EXPECT_LE(Platform_Flash_Write(first.get(), kBeyond32Bits, data.data(), data.size()), 0);
    std::vector<unsigned char> got(info.pageSize);
    EXPECT_EQ(Platform_Flash_Read(first.get(), kBeyond32Bits, got.data(), got.size()), 0);
    ASSERT_EQ(Platform_Flash_Read(first.get(), 0, got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, std::vector<unsigned char>(info.pageSize, 0xFF)) << "a write past 4 GiB landed at 0";
}

TEST_F(KernelMtdTest, WriteThatDoesNotFitStopsAtTheEnd) {
    const int last = kPartitions - 1;
    PlatformFlashInfo info{};
    PlatformFlashHandle flash = Open(last, &info);
    ASSERT_TRUE(flash);
    const uint64_t lastBlock = info.size - info.eraseSize;
    ASSERT_EQ(Platform_Flash_Erase(flash.get(), static_cast<uint32_t>(lastBlock)), 0);
    std::vector<unsigned char> data = Pattern(2 * info.pageSize, 5);
    const uint64_t lastPage = info.size - info.pageSize;
    // Writing two pages from the last page stores only the one page that fits, so the short count
    // equals pageSize.
    EXPECT_EQ(Platform_Flash_Write(flash.get(), lastPage, data.data(), data.size()),
              static_cast<ssize_t>(info.pageSize));
    errno = 0;
    // A write starting exactly at the end has no room at all and fails with ENOSPC.
    EXPECT_EQ(Platform_Flash_Write(flash.get(), info.size, data.data(), data.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    std::vector<unsigned char> got(2 * info.pageSize);
    // The read is cut at the end the same way and returns one page of the two asked for.
    EXPECT_EQ(Platform_Flash_Read(flash.get(), lastPage, got.data(), got.size()), static_cast<ssize_t>(info.pageSize));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + info.pageSize, data.begin()));
}

}  // namespace
