// The simulated chip behaves as a flash chip does: what the writers are
// tested against must fail where a chip fails.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/wait_until.h"
#include "platform/flash.h"
#include "upgrade/sim_flash_fixture.h"

namespace {

constexpr uint32_t kNorBlock = 4096;
constexpr uint32_t kNandBlock = 2048;
constexpr uint32_t kPage = 512;

class SimFlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        chip_.Nor(0, "boot", 4 * kNorBlock, kNorBlock);
        chip_.Nand(2, "app", 4 * kNandBlock, kNandBlock, kPage).badBlocks = {kNandBlock};
    }
    PlatformFlashHandle Open(int number) {
        chip_.Create();
        return PlatformFlashHandle(Platform_Flash_Open(number));
    }

    SimFlashFixture chip_;
};

TEST_F(SimFlashTest, ListsPartitionsInDeviceOrder) {
    chip_.Nor(1, "kernel", 2 * kNorBlock, kNorBlock);
    chip_.Create();
    PlatformFlashPartition parts[2];
    ASSERT_EQ(Platform_Flash_List(parts, 2), 3);  // the count goes past max
    EXPECT_EQ(parts[0].number, 0);
    EXPECT_STREQ(parts[0].name, "boot");
    EXPECT_EQ(parts[1].number, 1);
    EXPECT_EQ(parts[1].size, 2 * kNorBlock);
    EXPECT_EQ(parts[1].eraseSize, kNorBlock);

    PlatformFlashHandle nand(Platform_Flash_Open(2));
    ASSERT_TRUE(nand);
    PlatformFlashInfo info{};
    ASSERT_EQ(Platform_Flash_GetInfo(nand.get(), &info), 0);
    EXPECT_EQ(info.type, PLATFORM_FLASH_TYPE_NAND);
    EXPECT_EQ(info.size, 4 * kNandBlock);
    EXPECT_EQ(info.pageSize, kPage);

    errno = 0;
    EXPECT_EQ(Platform_Flash_Open(5), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimFlashTest, RefusesInconsistentFiles) {
    chip_.Create();
    chip_.SetImage(0, FlashBytes(kNorBlock, 0xFF));  // image shorter than the partition
    EXPECT_EQ(Platform_Flash_Open(0), nullptr);
    EXPECT_EQ(errno, EINVAL);

    chip_.Spec(2).size = 3 * kNandBlock + kPage;  // not whole erase blocks
    chip_.WriteDescription();
    EXPECT_EQ(Platform_Flash_List(nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);

    std::filesystem::remove(chip_.Dir() + "/" + SIM_FLASH_DESCRIPTION);
    EXPECT_EQ(Platform_Flash_List(nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimFlashTest, ProgrammingOnlyClearsBitsAndEraseSetsOnes) {
    PlatformFlashHandle nor = Open(0);
    ASSERT_TRUE(nor);
    const unsigned char first[4] = {0xF0, 0x0F, 0xAA, 0x00};
    const unsigned char second[4] = {0x0F, 0xFF, 0x55, 0xFF};
    ASSERT_EQ(Platform_Flash_Write(nor.get(), 10, first, 4), 4);
    ASSERT_EQ(Platform_Flash_Write(nor.get(), 10, second, 4), 4);
    unsigned char got[4];
    ASSERT_EQ(Platform_Flash_Read(nor.get(), 10, got, 4), 4);
    const unsigned char anded[4] = {0x00, 0x0F, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(got, anded, 4), 0);

    ASSERT_EQ(Platform_Flash_Erase(nor.get(), 0), 0);
    EXPECT_EQ(chip_.Image(0), FlashBytes(4 * kNorBlock, 0xFF));

    // Unaligned erases, and writes running off the end, as the kernel does.
    EXPECT_EQ(Platform_Flash_Erase(nor.get(), 100), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Platform_Flash_Write(nor.get(), 4 * kNorBlock - 2, first, 4), 2);
    EXPECT_EQ(Platform_Flash_Write(nor.get(), 4 * kNorBlock, first, 4), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(Platform_Flash_IsBad(nor.get(), 0), 0);
    EXPECT_EQ(Platform_Flash_MarkBad(nor.get(), 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(SimFlashTest, NandWritesWholePagesAndNeverChangesBadBlocks) {
    PlatformFlashHandle nand = Open(2);
    ASSERT_TRUE(nand);
    FlashBytes page(kPage, 0x5A);
    EXPECT_EQ(Platform_Flash_Write(nand.get(), 1, page.data(), kPage), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Platform_Flash_Write(nand.get(), 0, page.data(), kPage - 1), -1);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(Platform_Flash_IsBad(nand.get(), kNandBlock + 5), 1);
    EXPECT_EQ(Platform_Flash_IsBad(nand.get(), 0), 0);
    EXPECT_EQ(Platform_Flash_Erase(nand.get(), kNandBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(Platform_Flash_Write(nand.get(), kNandBlock + kPage, page.data(), kPage), -1);
    EXPECT_EQ(errno, EIO);
    // A write that reaches into a bad block programs nothing.
    EXPECT_EQ(Platform_Flash_Write(nand.get(), kNandBlock - kPage, FlashBytes(2 * kPage, 0).data(),
                                   2 * kPage),
              -1);
    EXPECT_EQ(chip_.Image(2), FlashBytes(4 * kNandBlock, 0xFF));

    ASSERT_EQ(Platform_Flash_MarkBad(nand.get(), 3 * kNandBlock + kPage), 0);
    EXPECT_EQ(Platform_Flash_IsBad(nand.get(), 3 * kNandBlock), 1);
    EXPECT_EQ(chip_.BadBlocks(2), (std::vector<uint32_t>{kNandBlock, 3 * kNandBlock}));
    nand.reset();
    PlatformFlashHandle again(Platform_Flash_Open(2));
    EXPECT_EQ(Platform_Flash_IsBad(again.get(), 3 * kNandBlock), 1);
}

// Each injected fault, on a chip whose NAND partition starts as
// programmed zeros, so that an erase that happened shows.
TEST_F(SimFlashTest, InjectedFaults) {
    SimFlashSpec &nand = chip_.Spec(2);
    nand.eraseFail = {2 * kNandBlock + 7};
    nand.writeFail = {3 * kNandBlock + kPage + 3};
    nand.goesBad = {10};
    chip_.Create();
    PlatformFlashHandle flash(Platform_Flash_Open(2));
    ASSERT_TRUE(flash);

    chip_.SetImage(2, FlashBytes(4 * kNandBlock, 0x00));
    EXPECT_EQ(Platform_Flash_Erase(flash.get(), 2 * kNandBlock), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(chip_.Image(2), FlashBytes(4 * kNandBlock, 0x00));

    chip_.SetImage(2, FlashBytes(4 * kNandBlock, 0xFF));
    FlashBytes data(kNandBlock, 0x00);
    EXPECT_EQ(Platform_Flash_Write(flash.get(), 3 * kNandBlock, data.data(), kNandBlock), -1);
    EXPECT_EQ(errno, EIO);
    FlashBytes image = chip_.Image(2);
    FlashBytes expected(4 * kNandBlock, 0xFF);
    std::fill_n(expected.begin() + 3 * kNandBlock, kPage, 0x00);  // the page before the fault
    EXPECT_EQ(image, expected);

    // A block that goes bad takes the write without complaint and loses a bit.
    const unsigned char zeros[kPage] = {};
    EXPECT_EQ(Platform_Flash_Write(flash.get(), 0, zeros, kPage), static_cast<ssize_t>(kPage));
    unsigned char back[kPage];
    ASSERT_EQ(Platform_Flash_Read(flash.get(), 0, back, kPage), static_cast<ssize_t>(kPage));
    EXPECT_EQ(back[10], 0x01);
    EXPECT_EQ(back[11], 0x00);
}

TEST_F(SimFlashTest, PowerCutStopsTheChipAfterItsBytes) {
    chip_.PowerCutAfter(kPage + 100);
    PlatformFlashHandle flash = Open(2);
    ASSERT_TRUE(flash);
    FlashBytes data(2 * kPage, 0x00);
    EXPECT_EQ(Platform_Flash_Write(flash.get(), 0, data.data(), 2 * kPage), -1);
    EXPECT_EQ(errno, EIO);
    FlashBytes expected(4 * kNandBlock, 0xFF);
    std::fill_n(expected.begin(), kPage + 100, 0x00);
    EXPECT_EQ(chip_.Image(2), expected);
    EXPECT_EQ(chip_.PowerLeft(), 0u);

    EXPECT_EQ(Platform_Flash_Erase(flash.get(), 0), -1);
    EXPECT_EQ(Platform_Flash_MarkBad(flash.get(), 0), -1);
    EXPECT_EQ(chip_.Image(2), expected);
    EXPECT_EQ(chip_.BadBlocks(2), std::vector<uint32_t>{kNandBlock});
    EXPECT_TRUE(chip_.PoweredOff());
}

// A long write is programmed as a chip programs it, whatever pieces the
// simulation takes it in: every byte ANDed into what was there, a weak
// byte losing its bit wherever it lies, a cut stopping it at its byte.
TEST_F(SimFlashTest, LongWritesProgramEveryByteAlike) {
    constexpr uint32_t kBigBlock = 64 * 1024;
    constexpr uint32_t kSize = 4 * kBigBlock;
    constexpr uint32_t kAt = 1000;                 // not on a piece's edge
    constexpr uint32_t kLength = 3 * kBigBlock;    // across several pieces
    const std::vector<uint32_t> weak = {kAt + 5, kAt + 70000, kAt + 150001};
    FlashBytes before(kSize), data(kLength);
    for (uint32_t i = 0; i < kSize; ++i) before[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
    for (uint32_t i = 0; i < kLength; ++i) data[i] = static_cast<unsigned char>(i * 13 + (i >> 11) + 0x5A);

    for (const uint32_t cut : {0u, kBigBlock + 4321}) {
        SCOPED_TRACE(cut);
        SimFlashFixture chip;
        chip.Nor(1, "big", kSize, kBigBlock).goesBad = weak;
        if (cut) chip.PowerCutAfter(cut);
        chip.Create();
        chip.SetImage(1, before);
        PlatformFlashHandle flash(Platform_Flash_Open(1));
        ASSERT_TRUE(flash);
        const ssize_t put = Platform_Flash_Write(flash.get(), kAt, data.data(), kLength);
        EXPECT_EQ(put, cut ? -1 : static_cast<ssize_t>(kLength));

        const uint32_t programmed = cut ? cut : kLength;
        FlashBytes expected = before;
        for (uint32_t i = 0; i < programmed; ++i) expected[kAt + i] &= data[i];
        for (uint32_t at : weak) {
            if (at - kAt < programmed) expected[at] ^= 0x01;
        }
        EXPECT_EQ(chip.Image(1), expected);
    }
}

// Erasing costs the chip time as programming does: a cut can fall inside
// an erase and leave the block half erased.
TEST_F(SimFlashTest, PowerCutInsideAnEraseLeavesTheBlockHalfErased) {
    chip_.PowerCutAfter(kNorBlock + kNorBlock / 2);
    PlatformFlashHandle flash = Open(0);
    ASSERT_TRUE(flash);
    chip_.SetImage(0, FlashBytes(4 * kNorBlock, 0x00));
    EXPECT_EQ(Platform_Flash_Erase(flash.get(), 0), 0);
    EXPECT_FALSE(chip_.PoweredOff());
    EXPECT_EQ(Platform_Flash_Erase(flash.get(), kNorBlock), -1);
    EXPECT_EQ(errno, EIO);
    FlashBytes expected(4 * kNorBlock, 0x00);
    std::fill_n(expected.begin(), kNorBlock + kNorBlock / 2, 0xFF);
    EXPECT_EQ(chip_.Image(0), expected);
    EXPECT_TRUE(chip_.PoweredOff());
    const unsigned char byte = 0x00;
    EXPECT_EQ(Platform_Flash_Write(flash.get(), 0, &byte, 1), -1);
    EXPECT_EQ(chip_.Image(0), expected);
}

// A held cut stops the caller where the cut fell, with the bytes before
// it on the chip, as a processor stops with the power: nothing it does
// after the cut can reach the flash or report an outcome.
TEST_F(SimFlashTest, HeldPowerCutNeverReturnsToItsCaller) {
    chip_.PowerCutAfter(kPage / 2);
    chip_.HoldAtPowerCut();
    chip_.Create();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PlatformFlash *flash = Platform_Flash_Open(2);
        FlashBytes data(kPage, 0x00);
        if (flash) Platform_Flash_Write(flash, 0, data.data(), kPage);
        _exit(3);  // only reached when the chip let the caller go
    }
    EXPECT_TRUE(test_wait::WaitUntil([&] { return chip_.PoweredOff(); }, test_wait::kGenerous,
                                     std::chrono::milliseconds(10)));
    usleep(50 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the writer returned";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FlashBytes expected(4 * kNandBlock, 0xFF);
    std::fill_n(expected.begin(), kPage / 2, 0x00);
    EXPECT_EQ(chip_.Image(2), expected);
}

}  // namespace
