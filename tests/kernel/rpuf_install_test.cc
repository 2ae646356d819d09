// One raw partition image (RPUF) installed on the kernel's flash through
// the installer's entry point, with the board number read from the
// camera's factory data, and read back through the kernel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/nand.h"
#include "platform/flash.h"
#include "upgrade/installers.h"
#include "upgrade/update_server.h"
#include "upgrade/upgrade_file_builder.h"

namespace {

using namespace kernel_nand;
using upgrade_file::Bytes;

constexpr const char *kFactoryDir = "/factory";
constexpr const char *kFactoryFile = "/factory/factory.ini";
constexpr const char *kUpgradeFile = "/tmp/update.bin";
constexpr uint32_t kBoard = 0xA31C;
constexpr uint32_t kOtherBoard = 0x1111;
// Parts given to upgrade_file::Rpuf below are placed and sized as multiples of this value, 128 for
// 128 KiB blocks, so block 40 is passed as 40 * 128 = 5120.
constexpr uint32_t kBlockKiB = kEraseSize / 1024;

// A part around the created-bad block of the last partition.
constexpr uint32_t kPartBlock = kInstallBadBlock - 1;
// Block 49 lies in the same partition as the part but past its blocks 40 to 43, so the refused
// file's target is not touched by the other test.
constexpr uint32_t kSpareBlock = kInstallBadBlock + 8;  // for the refused file

class KernelRpufInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(kFactoryDir, 0755);
        std::ofstream(kFactoryFile) << "BoardNumber=0x" << std::hex << kBoard << "\n";
        updateRpu_Begin();
    }
    void TearDown() override {
        // Install leaves its stream in item_, so the fixture closes it after each test.
        if (item_.file) std::fclose(item_.file);
    }
    // Returns -2 if the written file cannot be reopened; otherwise returns the installer's own
    // result, which the tests expect to be 0 when accepted and -1 when refused.
    int Install(const Bytes &file) {
        std::ofstream(kUpgradeFile, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
        item_.file = std::fopen(kUpgradeFile, "rb");
        if (!item_.file) return -2;
        return updateRpu_Upgrade(&item_, kUpgradeFile);
    }

    UpdateServerItem item_;
};

TEST_F(KernelRpufInstallTest, WritesThePartOverGoodBlocksAndReadsBack) {
    // The data is 300 KiB, so the 384 KiB part ends with 84 KiB that read back as erased 0xFF
    // bytes.
    const Bytes data = upgrade_file::Pattern(2 * kEraseSize + 44 * 1024, 9);
    // The list names two boards, and one of them is the factory board number, so the file is
    // accepted.
    const Bytes file = upgrade_file::Rpuf({kOtherBoard, kBoard}, {{kPartBlock * kBlockKiB, 3 * kBlockKiB, data}});
    ASSERT_EQ(Install(file), 0);
    int state = 0, progress = 0;
    ASSERT_EQ(updateRpu_GetUpgradeStatus(&state, &progress), 0);
    EXPECT_EQ(state, UPDATE_TASK_FINISHED);
    EXPECT_EQ(progress, 100);

    Bytes padded = data;
    padded.resize(3 * kEraseSize, 0xFF);
    // Block 41 was created bad and is passed over, so the three blocks of data land on 40, 42 and
    // 43.
    const uint32_t blocks[] = {kPartBlock, kInstallBadBlock + 1, kInstallBadBlock + 2};
    for (size_t i = 0; i < std::size(blocks); ++i) {
        SCOPED_TRACE(blocks[i]);
        EXPECT_EQ(ReadBlock(blocks[i]), Bytes(padded.begin() + static_cast<std::ptrdiff_t>(i * kEraseSize),
                                              padded.begin() + static_cast<std::ptrdiff_t>((i + 1) * kEraseSize)));
    }
}

TEST_F(KernelRpufInstallTest, FileForAnotherBoardChangesNothing) {
    // Block 49 falls in partition 3, which starts at block 32.
    const int index = PartitionOf(kSpareBlock);
    const Bytes before = upgrade_file::Pattern(kPageSize, 4);
    {
        PlatformFlashHandle flash(Platform_Flash_Open(index));
        ASSERT_TRUE(flash);
        ASSERT_EQ(Platform_Flash_Erase(flash.get(), static_cast<uint32_t>(OffsetIn(index, kSpareBlock))), 0);
        ASSERT_EQ(Platform_Flash_Write(flash.get(), OffsetIn(index, kSpareBlock), before.data(), before.size()),
                  static_cast<ssize_t>(before.size()));
    }
    const Bytes file = upgrade_file::Rpuf({kOtherBoard},
                                          {{kSpareBlock * kBlockKiB, kBlockKiB, upgrade_file::Pattern(1024, 5)}});
    // The file names only another board, so the installer refuses it.
    EXPECT_EQ(Install(file), -1);
    const std::vector<unsigned char> after = ReadBlock(kSpareBlock);
    ASSERT_EQ(after.size(), kEraseSize);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
}

}  // namespace
