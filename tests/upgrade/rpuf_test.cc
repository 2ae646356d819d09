// The RPUF installer against the simulated flash chip: whole partition
// images compared after every install, refused or not.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "device/device_recorder.h"
#include "platform/factory.h"
#include "upgrade/installers.h"
#include "upgrade/mtd_map.h"
#include "upgrade/rpuf_format.h"
#include "upgrade/rpuf_writer.h"
#include "upgrade/sim_flash_fixture.h"
#include "upgrade/update_server.h"
#include "upgrade/upgrade_file_builder.h"

namespace {

using upgrade_file::Bytes;
using upgrade_file::Pattern;
using upgrade_file::RpufPart;

constexpr uint32_t K = 1024;
// Matches the BoardNumber that SetUp writes to factory.ini, so a file passes the board check only
// if it lists this value.
constexpr uint32_t kBoard = 0xA31C;

// mtd0 boot (NOR) | mtd1 kernel (NOR) | mtd2 app (NAND, block 1 bad) | mtd3 cfg (NAND)
constexpr uint32_t kBootBase = 0, kKernelBase = 128, kAppBase = 384, kCfgBase = 896;  // KiB

// Lays out four partitions of 128, 256, 512 and 512 KiB back to back, so their linear addresses
// are the KiB bases above. Each partition is filled with its own pattern, which is kept in
// before_, and tests compare whole images against before_ or against a copy edited with Put and
// Erase.
class RpufInstall : public ::testing::Test {
protected:
    void SetUp() override {
        flash_.Nor(0, "boot", 128 * K, 64 * K);
        flash_.Nor(1, "kernel", 256 * K, 64 * K);
        // App blocks are 128 KiB with 2 KiB pages. Block 1, at offset 128 KiB, starts bad, so a
        // part placed in app goes from block 0 straight to block 2.
        flash_.Nand(2, "app", 512 * K, 128 * K, 2 * K).badBlocks = {128 * K};
        flash_.Nand(3, "cfg", 512 * K, 128 * K, 2 * K);
        flash_.Create();
        for (int n = 0; n < 4; ++n) {
            Bytes image = Pattern(flash_.Image(n).size(), 100 + n);
            // The erased range is cfg's last block, linear 0x140000 onward. A part written there
            // without an erase reads back as its own data, while one at kCfgBase lands on pattern
            // bytes.
            if (n == 3) std::fill(image.begin() + 384 * K, image.end(), 0xFF);  // erased, for a part without erase
            flash_.SetImage(n, image);
            before_[n] = image;
        }
        SetBoardNumber("BoardNumber=0xA31C\n");
        rpuf_ForgetMtdTable();
        updateRpu_Begin();
    }
    void TearDown() override {
        if (item_.file) std::fclose(item_.file);
        item_.file = nullptr;
        rpuf_ForgetMtdTable();
    }

    // Back to the images and bad blocks of SetUp, without faults.
    void Reset() {
        for (int n = 0; n < 4; ++n) {
            SimFlashSpec &spec = flash_.Spec(n);
            // Every fault list is cleared on every partition, and then only app's bad block is put
            // back, so a fault injected by one case never reaches the next.
            spec.eraseFail.clear();
            spec.writeFail.clear();
            spec.goesBad.clear();
            spec.badBlocks.clear();
            flash_.SetImage(n, before_[n]);
        }
        flash_.Spec(2).badBlocks = {128 * K};
        // Spec edits are written out here, as each test also does after injecting a fault, before
        // the next install.
        flash_.WriteDescription();
        // Removing the log means WatchdogLog sees only the next install's lines.
        std::filesystem::remove(flash_.Root() + "/watchdog.log");
        if (item_.file) std::fclose(item_.file);
        item_.file = nullptr;
        rpuf_ForgetMtdTable();
    }
    void SetBoardNumber(const std::string &text) { std::ofstream(flash_.Root() + "/factory.ini") << text; }

    // Writes file to update.bin, reopens item_.file on it (closing any earlier handle) and runs
    // the installer with both the open file and the path. In these tests the result is 0 on
    // success and -1 on a refusal or a failed part.
    int Install(const Bytes &file) {
        const std::string path = flash_.Root() + "/update.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()),
                                                    static_cast<std::streamsize>(file.size()));
        if (item_.file) std::fclose(item_.file);
        item_.file = std::fopen(path.c_str(), "rb");
        return updateRpu_Upgrade(&item_, path.c_str());
    }
    std::pair<int, int> Status() {
        int state = 0, progress = 0;
        // A failing status call fails the test, yet the zeroed pair is still returned.
        EXPECT_EQ(updateRpu_GetUpgradeStatus(&state, &progress), 0);
        return {state, progress};
    }
    void ExpectUntouched() {
        for (int n = 0; n < 4; ++n) EXPECT_EQ(flash_.Image(n), before_[n]) << "mtd" << n;
        // Bad blocks must match SetUp too: only app's block 1, and none in cfg.
        EXPECT_EQ(flash_.BadBlocks(2), std::vector<uint32_t>{128 * K});
        EXPECT_TRUE(flash_.BadBlocks(3).empty());
    }
    std::vector<std::string> WatchdogLog() {
        std::vector<std::string> lines;
        // A missing file opens as a failed stream, so the loop reads nothing and the result is
        // empty.
        std::ifstream in(flash_.Root() + "/watchdog.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Copies data[from, from + count) into image at offset at. Ranges are not checked, so callers
    // must keep them inside both buffers.
    static void Put(Bytes &image, size_t at, const Bytes &data, size_t from, size_t count) {
        std::copy(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + count),
                  image.begin() + static_cast<long>(at));
    }
    static void Erase(Bytes &image, size_t at, size_t count) {
        // 0xFF is what an erased block holds in the simulated images.
        std::fill(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + count), 0xFF);
    }

    SimFlashFixture flash_;
    DeviceRecorder device_;
    CapturedDefaultLog log_;
    UpdateServerItem item_;
    std::map<int, Bytes> before_;
};

TEST_F(RpufInstall, WritesEveryPartWhereItBelongsAcrossPartitionsAndBadBlocks) {
    const Bytes first = Pattern(100 * K, 1), second = Pattern(400 * K, 2), fourth = Pattern(10 * K, 4);
    // kBoard is second in the board list, so the file is accepted though it is not the first
    // entry. Part 0 erases 128 KiB from boot's second block into kernel's first. Part 1's 512 KiB
    // erase counts only good blocks, so app's bad block pushes it from app's three good blocks
    // into cfg's block 0. Part 2 only erases cfg's block 2, and part 3 writes 10 KiB on cfg's
    // erased last block.
    const Bytes file = upgrade_file::Rpuf({0x1111, kBoard}, {
        {kBootBase + 64, 128, first},    // boot's last block, on into kernel
        {kAppBase, 512, second},         // app around its bad block, on into cfg
        {kCfgBase + 256, 128, {}},       // erase only
        {kCfgBase + 384, 0, fourth},     // written without an erase
    });
    ASSERT_EQ(Install(file), 0);
    EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FINISHED, 100));

    std::map<int, Bytes> want = before_;
    // Boot needs no Erase in want, because the 64 KiB of first cover its whole second block.
    Put(want[0], 64 * K, first, 0, 64 * K);
    Erase(want[1], 0, 64 * K);
    // Kernel gets the remaining 36 KiB of first (100 minus 64). The other 28 KiB of its block 0
    // stay erased.
    Put(want[1], 0, first, 64 * K, 36 * K);
    Erase(want[2], 0, 128 * K);
    // App's block 0 takes second[0, 128 KiB). Block 1 is passed over, and blocks 2 and 3 take the
    // next 256 KiB.
    Put(want[2], 0, second, 0, 128 * K);
    Erase(want[2], 256 * K, 256 * K);
    Put(want[2], 256 * K, second, 128 * K, 256 * K);
    Erase(want[3], 0, 128 * K);
    // The last 16 KiB of second (400 minus 384) go at cfg's start, and that block is erased in
    // full.
    Put(want[3], 0, second, 384 * K, 16 * K);
    Erase(want[3], 256 * K, 128 * K);
    // Part 3 needs no Erase in want: its data goes on the 0xFF bytes SetUp left there.
    Put(want[3], 384 * K, fourth, 0, 10 * K);
    for (int n = 0; n < 4; ++n) EXPECT_EQ(flash_.Image(n), want[n]) << "mtd" << n;
    // Passing over a bad block adds no new one.
    EXPECT_EQ(flash_.BadBlocks(2), std::vector<uint32_t>{128 * K});

    EXPECT_FALSE(device_.commands.empty()) << "partitions unmounted first";
    std::vector<std::string> perPart = {"disable", "enable", "timeout 60"};
    std::vector<std::string> wanted;
    // Each of the four parts logs the same three watchdog lines in this order, giving 12 lines in
    // all.
    for (int i = 0; i < 4; ++i) wanted.insert(wanted.end(), perPart.begin(), perPart.end());
    EXPECT_EQ(WatchdogLog(), wanted);
}

// One way to spoil an otherwise valid file, paired with the log line naming the check it must
// trip.
struct Refusal {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *message;
};

TEST_F(RpufInstall, RefusesADamagedFileBeforeTouchingAnything) {
    // Every case but header byte reseals the header checksum after its edit, so the check named in
    // message is the one that fails. In part byte, the flipped byte lands in part 1's data, as the
    // expected message shows.
    const Refusal cases[] = {
        {"short file", [](Bytes &f) { f.erase(f.begin() + 1000, f.end()); }, "Read the rpuFileHeader's datas SO SHORT.\n"},
        {"header byte", [](Bytes &f) { f[40] ^= 1; }, "Header checksum is invalid.\n"},
        {"header length past the header",
         [](Bytes &f) {
             // Byte 4 holds the header length; 1025 is one past the limit.
             upgrade_file::PutLe32(f, 4, 1025);
             upgrade_file::RpufSealHeader(f);
         },
         "Header length 1025 is above 1024 bytes.\n"},
        {"part count past the header",
         [](Bytes &f) {
             // Byte 95 holds the part count; 30 is one past the 29 allowed.
             f[95] = 30;
             upgrade_file::RpufSealHeader(f);
         },
         "Part count 30 is above 29.\n"},
        {"part byte", [](Bytes &f) { f[1024 + 64 * K + 5] ^= 0x40; }, "Part[1] checksum is invalid.\n"},
        {"part past the end of the file", [](Bytes &f) { f.erase(f.end() - K, f.end()); }, "Read data error.\n"},
        {"board not listed",
         [](Bytes &f) {
             // Replacing the board id at byte 32 with 0x1234 leaves kBoard unlisted, as the
             // message reports.
             upgrade_file::PutLe32(f, 32, 0x1234);
             upgrade_file::RpufSealHeader(f);
         },
         "Id[a31c] is not effective for upgrading. No need to upgrade.\n"},
        {"board in the high bits",
         [](Bytes &f) {
             // 0x1A31C has kBoard in its low 16 bits, yet it fails a separate board check with its
             // own message instead of matching.
             upgrade_file::PutLe32(f, 32, 0x1A31C);
             upgrade_file::RpufSealHeader(f);
         },
         "Check BOARD ID failed.\n"},
        {"address off an erase block",
         [](Bytes &f) {
             // Part entries start at byte 96, 32 bytes each, with the address in KiB at +8 and the
             // erase length at +12. Part 1 moves to 132 KiB, which is 0x21000 and lies inside
             // kernel's first 64 KiB block.
             upgrade_file::PutLe32(f, 96 + 32 + 8, kKernelBase + 4);
             upgrade_file::RpufSealHeader(f);
         },
         "Part[1] flash address 0x21000 is not on an erase block boundary.\n"},
        {"part past the end of the flash",
         [](Bytes &f) {
             // 1280 KiB (0x140000) plus a 256 KiB erase ends at 1536 KiB, past the 1408 KiB the
             // four partitions span.
             upgrade_file::PutLe32(f, 96 + 32 + 8, kCfgBase + 384);
             upgrade_file::PutLe32(f, 96 + 32 + 12, 256);
             upgrade_file::RpufSealHeader(f);
         },
         "Part[1] does not fit in the flash from 0x140000.\n"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        // Part 0 writes boot without an erase and part 1 erases kernel's first block, so the file
        // is valid until damaged.
        Bytes file = upgrade_file::Rpuf({0x1111, kBoard},
                                       {{kBootBase, 0, Pattern(64 * K, 1)}, {kKernelBase, 64, Pattern(64 * K, 2)}});
        c.damage(file);
        // A log created per case holds only that case's lines.
        CapturedDefaultLog log;
        EXPECT_EQ(Install(file), -1);
        EXPECT_TRUE(log.Has(c.message));
        EXPECT_TRUE(log.Has("Check rpu upgrade file failed.\n"));
        EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FAILED, 0));
        ExpectUntouched();
        // Each refusal comes before any unmount, device command or watchdog change.
        EXPECT_TRUE(device_.unmounts.empty() && device_.commands.empty());
        EXPECT_TRUE(WatchdogLog().empty());
    }
}

TEST_F(RpufInstall, RefusesADeviceWithoutABoardNumber) {
    // A missing BoardNumber key, a value above 0xFFFF and hex without its 0x prefix are each
    // refused.
    for (const char *text : {"SerialNumber=X\n", "BoardNumber=0x10000\n", "BoardNumber=12ab\n"}) {
        SCOPED_TRACE(text);
        Reset();
        SetBoardNumber(text);
        EXPECT_EQ(Install(upgrade_file::Rpuf({kBoard}, {{kBootBase, 64, Pattern(K, 1)}})), -1);
        ExpectUntouched();
    }
}

TEST_F(RpufInstall, AFileWithoutPartsPassesItsChecksAndFails) {
    // With no parts, the checks pass and the install step reports the failure instead, touching
    // nothing.
    EXPECT_EQ(Install(upgrade_file::Rpuf({kBoard}, {})), -1);
    EXPECT_TRUE(log_.Has("Upgrade Rpu file failed.\n"));
    EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FAILED, 0));
    ExpectUntouched();
}

// One part of 200 KiB at the start of app (block 1 is bad): blocks 0 and 2
// unless a fault moves it.
struct FlashFault {
    const char *name;
    std::function<void(SimFlashFixture &)> inject;
    // The value Install must return.
    int result;
    std::vector<uint32_t> appBad;  // bad blocks of app afterwards
    std::vector<uint32_t> blocks;  // app blocks holding the data, in order
    bool failedBlockUntouched;     // its erase failed: nothing written there
};

TEST_F(RpufInstall, ABlockThatFailsIsNeverLeftHoldingData) {
    // In each case app's block 2 fails, through its erase, a write 4 KiB in, or a byte that reads
    // back wrong. It is then marked bad, and its 72 KiB move to block 3 at 384 KiB, while the
    // install still returns 0.
    const FlashFault cases[] = {
        {"NAND erase fails", [](SimFlashFixture &f) { f.Spec(2).eraseFail = {256 * K}; }, 0, {128 * K, 256 * K},
         {0, 384 * K}, true},
        {"NAND write fails", [](SimFlashFixture &f) { f.Spec(2).writeFail = {256 * K + 4 * K}; }, 0,
         {128 * K, 256 * K}, {0, 384 * K}, false},
        {"NAND block reads back wrong", [](SimFlashFixture &f) { f.Spec(2).goesBad = {256 * K + 100}; }, 0,
         {128 * K, 256 * K}, {0, 384 * K}, false},
    };
    const Bytes data = Pattern(200 * K, 7);
    for (const FlashFault &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.inject(flash_);
        flash_.WriteDescription();
        EXPECT_EQ(Install(upgrade_file::Rpuf({kBoard}, {{kAppBase, 256, data}})), c.result);
        EXPECT_EQ(flash_.BadBlocks(2), c.appBad);
        const Bytes image = flash_.Image(2);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            // Block i holds data from i * 128 KiB: 128 KiB in the first block and the remaining 72
            // KiB in the second.
            const size_t from = i * 128 * K, count = std::min<size_t>(128 * K, data.size() - from);
            EXPECT_TRUE(std::equal(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(from + count),
                                   image.begin() + c.blocks[i]))
                << "block at " << c.blocks[i];
        }
        // Only the failed-erase case checks that the old bytes survive; the write and read-back
        // cases check nothing in block 2.
        if (c.failedBlockUntouched) {
            EXPECT_TRUE(std::equal(image.begin() + 256 * K, image.begin() + 384 * K, before_[2].begin() + 256 * K));
        }
    }
}

TEST_F(RpufInstall, OnNorAFailedEraseOrWriteFailsThePart) {
    // Both faults hit kernel's second 64 KiB block. On NOR, part 0 then fails outright instead of
    // moving on, part 1 in app is never written and just one watchdog triple is logged.
    const std::function<void(SimFlashFixture &)> faults[] = {
        [](SimFlashFixture &f) { f.Spec(1).eraseFail = {64 * K}; },
        [](SimFlashFixture &f) { f.Spec(1).goesBad = {64 * K + 10}; },
    };
    for (const auto &inject : faults) {
        Reset();
        inject(flash_);
        flash_.WriteDescription();
        CapturedDefaultLog log;
        EXPECT_EQ(Install(upgrade_file::Rpuf({kBoard}, {{kKernelBase, 128, Pattern(128 * K, 8)},
                                                        {kAppBase, 128, Pattern(K, 9)}})),
                  -1);
        EXPECT_TRUE(log.Has("Update part 0st err\n"));
        EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FAILED, 0));
        EXPECT_EQ(flash_.Image(2), before_[2]) << "later parts are not written";
        const std::vector<std::string> wanted = {"disable", "enable", "timeout 60"};
        EXPECT_EQ(WatchdogLog(), wanted) << "the watchdog runs again after a failed part";
    }
}

// Parts are placed on the blocks they will take, bad blocks passed over,
// before anything is erased.
TEST_F(RpufInstall, RefusesPartsThatWouldShareBlocksOrWriteWhereTheyDoNotErase) {
    // In overlapping addresses, part 2 erases all of kernel, covering part 1's block at 192 KiB.
    // In the last case, 200 KiB of data needs cfg's block 1 at 0x100000, which a 128 KiB erase
    // leaves out.
    struct Case {
        const char *name;
        std::vector<RpufPart> parts;
        const char *message;
    } const cases[] = {
        // app's block 1 is bad: part 0 takes blocks 0 and 2, part 1 begins at 2.
        {"pushed on by a bad block",
         {{kAppBase, 256, Pattern(256 * K, 1)}, {kAppBase + 256, 128, Pattern(128 * K, 2)}},
         "Part[0] and part[1] share flash blocks.\n"},
        {"overlapping addresses",
         {{kBootBase, 64, Pattern(K, 1)}, {kKernelBase + 64, 64, Pattern(K, 2)}, {kKernelBase, 128, {}}},
         "Part[1] and part[2] share flash blocks.\n"},
        // The second block of cfg was never erased: its old bits would
        // spoil the data, and the read-back would blame the block.
        {"data longer than its erase", {{kCfgBase, 128, Pattern(200 * K, 1)}},
         "Part[0] writes past the blocks it erases, from 0x100000.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        CapturedDefaultLog log;
        EXPECT_EQ(Install(upgrade_file::Rpuf({kBoard}, c.parts)), -1);
        EXPECT_TRUE(log.Has(c.message));
        EXPECT_TRUE(log.Has("Check RPUF part placement failed.\n"));
        ExpectUntouched();
        // Placement is checked before any watchdog change, so the watchdog log stays empty.
        EXPECT_TRUE(WatchdogLog().empty());
    }
}

// Part 0 owns app's block 0, part 1 block 2 (block 1 is bad): when block 0
// fails, part 0 has nowhere to go but part 1's block, and fails instead.
TEST_F(RpufInstall, APartPushedOnByAFailingBlockStopsWhereTheNextPartBegins) {
    // Both faults hit app's block 0, part 0's only block. With block 1 bad, the next good block is
    // block 2, at linear 640 KiB (0xA0000), where part 1 begins.
    const std::function<void(SimFlashFixture &)> faults[] = {
        [](SimFlashFixture &f) { f.Spec(2).eraseFail = {0}; },
        [](SimFlashFixture &f) { f.Spec(2).writeFail = {4 * K}; },
    };
    for (const auto &inject : faults) {
        Reset();
        inject(flash_);
        flash_.WriteDescription();
        CapturedDefaultLog log;
        EXPECT_EQ(Install(upgrade_file::Rpuf({kBoard}, {{kAppBase, 128, Pattern(128 * K, 1)},
                                                        {kAppBase + 256, 128, Pattern(128 * K, 2)}})),
                  -1);
        EXPECT_TRUE(log.Has("Block at 0xa0000 belongs to the next part.\n"));
        EXPECT_TRUE(log.Has("Update part 0st err\n"));
        EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FAILED, 0));
        const Bytes image = flash_.Image(2);
        EXPECT_TRUE(std::equal(image.begin() + 256 * K, image.end(), before_[2].begin() + 256 * K))
            << "the next part's blocks are untouched";
    }
}

// A part that erases nothing writes over whatever the flash holds; a block
// that then reads back wrong failed for its old bits, not for wear.
TEST_F(RpufInstall, APartThatDoesNotEraseNeverMarksABlockBad) {
    // Both parts erase nothing. One writes 10 KiB over cfg's pattern bytes at its start; the other
    // writes on erased bytes in cfg's last block, where a read-back fault is injected. Each
    // install returns -1 and cfg gains no bad block.
    struct Case {
        const char *name;
        uint32_t addressKiB;
        std::vector<uint32_t> goesBad;
    } const cases[] = {
        {"over old data", kCfgBase, {}},
        {"on erased flash, the block failing", kCfgBase + 384, {384 * K + 100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        flash_.Spec(3).goesBad = c.goesBad;
        flash_.WriteDescription();
        EXPECT_EQ(Install(upgrade_file::Rpuf({kBoard}, {{c.addressKiB, 0, Pattern(10 * K, 5)}})), -1);
        EXPECT_TRUE(flash_.BadBlocks(3).empty());
    }
}

// The writer's own rule, whatever a caller asks: data of a part that
// erases goes only on blocks the part erased.
TEST_F(RpufInstall, CopyRefusesBlocksItsPartDidNotErase) {
    const Bytes data = Pattern(200 * K, 6);
    const std::string path = flash_.Root() + "/part.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    ASSERT_TRUE(file);
    RpuWriteBuffers buffers;
    ASSERT_TRUE(buffers.Make());
    auto noProgress = [](const char *, uint64_t) {};
    // FlashErase takes byte addresses and reports through erasedEnd where the erased range stops:
    // 896 KiB plus 128 KiB gives 1024 KiB.
    uint64_t erasedEnd = 0;
    ASSERT_EQ(FlashErase(uint64_t{kCfgBase} * K, 128 * K, UINT64_MAX, noProgress, &erasedEnd), 0);
    EXPECT_EQ(erasedEnd, uint64_t{kCfgBase + 128} * K);
    // 200 KiB of data meets only 128 KiB of erased flash, so the copy must fail at 0x100000, the
    // first byte past erasedEnd.
    EXPECT_EQ(FlashCopy(file.get(), uint64_t{kCfgBase} * K, data.size(), erasedEnd, UINT64_MAX, noProgress, buffers),
              -1);
    EXPECT_TRUE(log_.Has("Part data at 0x100000 lands past the blocks the part erased.\n"));
    EXPECT_TRUE(flash_.BadBlocks(3).empty());
    const Bytes image = flash_.Image(3);
    // Only the bytes past the erased block are compared; the first 128 KiB is left unchecked.
    EXPECT_TRUE(std::equal(image.begin() + 128 * K, image.end(), before_[3].begin() + 128 * K));
}

TEST_F(RpufInstall, ProgressSeenFromAnotherThreadNeverFallsAndReaches100OnlyAtTheEnd) {
    const Bytes file = upgrade_file::Rpuf({kBoard}, {{kAppBase, 512, Pattern(400 * K, 3)},
                                                     {kKernelBase, 256, Pattern(256 * K, 4)}});
    std::atomic<bool> done{false};
    std::thread installer([&] {
        EXPECT_EQ(Install(file), 0);
        done = true;
    });
    int last = 0;
    bool sawWorking = false;
    // Polls until the installer thread sets done. Each reading must be at least the previous one,
    // and 100 may appear only with the finished state.
    while (!done) {
        int state = 0, progress = 0;
        updateRpu_GetUpgradeStatus(&state, &progress);
        EXPECT_GE(progress, last);
        EXPECT_TRUE(progress < 100 || state == UPDATE_TASK_FINISHED) << progress << " in state " << state;
        sawWorking |= state == UPDATE_TASK_WORKING;
        last = progress;
        std::this_thread::yield();
    }
    installer.join();
    // The working state must have shown up in at least one poll.
    EXPECT_TRUE(sawWorking);
    EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FINISHED, 100));
}

// The flash's linear addresses count NOR and NAND partitions only; a part
// is written to the device that holds its address, whatever its position
// among the kept partitions.
TEST(RpufAddress, ResolvesToTheRealDeviceNumberPastOtherMtdDevices) {
    SimFlashFixture flash;
    flash.Nor(0, "boot", 128 * K, 64 * K);
    // A RAM device sits in entry 1. The part's linear 128 KiB resolves past it to mtd2, kernel's
    // first block.
    flash.Nor(1, "sram", 64 * K, 64 * K).ram = true;
    flash.Nor(2, "kernel", 128 * K, 64 * K);
    flash.Create();
    std::ofstream(flash.Root() + "/factory.ini") << "BoardNumber=0xA31C\n";
    DeviceRecorder device;
    CapturedDefaultLog log;
    rpuf_ForgetMtdTable();
    const Bytes data = Pattern(64 * K, 11);
    const Bytes file = upgrade_file::Rpuf({kBoard}, {{128, 64, data}});  // kernel's first block
    const std::string path = flash.Root() + "/update.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    UpdateServerItem item;
    item.file = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(updateRpu_Upgrade(&item, path.c_str()), 0);
    std::fclose(item.file);
    rpuf_ForgetMtdTable();

    // Kernel starts erased in the simulator, so want is 0xFF apart from the 64 KiB written.
    Bytes kernel(128 * K, 0xFF);
    std::copy(data.begin(), data.end(), kernel.begin());
    EXPECT_EQ(flash.Image(2), kernel);
    EXPECT_EQ(flash.Image(1), Bytes(64 * K, 0xFF)) << "the device in entry 1's place";
}

// Installs file on a chip the test laid out, as the task would.
int InstallOn(SimFlashFixture &flash, const Bytes &file) {
    // The same board number the RpufInstall fixture writes, so files listing kBoard pass the board
    // check.
    std::ofstream(flash.Root() + "/factory.ini") << "BoardNumber=0xA31C\n";
    rpuf_ForgetMtdTable();
    const std::string path = flash.Root() + "/update.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    UpdateServerItem item;
    item.file = std::fopen(path.c_str(), "rb");
    const int result = updateRpu_Upgrade(&item, path.c_str());
    std::fclose(item.file);
    rpuf_ForgetMtdTable();
    return result;
}

// A block read for a partition of large blocks, failing there and moved on
// into one of smaller blocks, is written there block by block.
TEST(RpufMovedData, GoesIntoSmallerBlocksOneBlockAtATime) {
    SimFlashFixture flash;
    // Device a has two 128 KiB blocks, and its block 1 fails on a write 4 KiB in. Device b has 32
    // KiB blocks.
    flash.Nand(0, "a", 256 * K, 128 * K, 2 * K).writeFail = {128 * K + 4 * K};
    flash.Nand(1, "b", 256 * K, 32 * K, 2 * K);
    flash.Create();
    const Bytes old = Pattern(256 * K, 9);
    // b gets a pattern so that bytes it keeps can be told apart from erased or written ones.
    flash.SetImage(1, old);
    DeviceRecorder device;
    CapturedDefaultLog log;
    const Bytes data = Pattern(160 * K, 10);
    // a's last block, then b's first four blocks; the failed block moves
    // everything on by one of b's blocks.
    EXPECT_EQ(InstallOn(flash, upgrade_file::Rpuf({kBoard}, {{128, 256, data}})), 0);
    EXPECT_EQ(flash.BadBlocks(0), std::vector<uint32_t>{128 * K});
    Bytes want = old;
    std::copy(data.begin(), data.end(), want.begin());
    // b holds all 160 KiB from its start, which is five 32 KiB blocks, and keeps its old pattern
    // past that.
    EXPECT_EQ(flash.Image(1), want);
}

// The first block of mtd0 holds the boot loader: failing there ends the
// part, and the block is never marked bad.
TEST(RpufBootBlock, IsNeverMarkedBad) {
    const std::function<void(SimFlashSpec &)> faults[] = {
        [](SimFlashSpec &s) { s.eraseFail = {0}; },
        [](SimFlashSpec &s) { s.writeFail = {4 * K}; },
    };
    for (const auto &inject : faults) {
        SimFlashFixture flash;
        // Both faults hit block 0 of a NAND mtd0, and the 64 KiB part fits in that one block.
        inject(flash.Nand(0, "boot", 512 * K, 128 * K, 2 * K));
        flash.Create();
        DeviceRecorder device;
        CapturedDefaultLog log;
        EXPECT_EQ(InstallOn(flash, upgrade_file::Rpuf({kBoard}, {{0, 128, Pattern(64 * K, 12)}})), -1);
        EXPECT_TRUE(log.Has("The first block of /dev/mtd0 is never marked bad.\n"));
        EXPECT_TRUE(flash.BadBlocks(0).empty());
    }
}

TEST(RpufStatus, RefusesAnEmptyPointer) {
    int state = 0;
    // A null for either output pointer makes the call return -1.
    EXPECT_EQ(updateRpu_GetUpgradeStatus(&state, nullptr), -1);
    EXPECT_EQ(updateRpu_GetUpgradeStatus(nullptr, &state), -1);
}

TEST(BoardNumber, IsOneNumberFrom0To0xFFFF) {
    // Hex takes a 0x or 0X prefix with digits of either case, and plain decimal is also accepted.
    // The result is -1 for values above 0xFFFF, a bare prefix, a sign, surrounding spaces, a bad
    // digit or an empty string.
    const std::pair<const char *, int> cases[] = {
        {"0xA31C", 0xA31C}, {"0XffFF", 0xFFFF}, {"41756", 41756}, {"0", 0},      {"65536", -1}, {"0x", -1},
        {"0x10000", -1},    {"-1", -1},         {" 12", -1},      {"12 ", -1}, {"0xg1", -1},  {"", -1},
    };
    for (const auto &[text, number] : cases) EXPECT_EQ(Platform_Factory_ParseBoardNumber(text), number) << text;
}

}  // namespace
