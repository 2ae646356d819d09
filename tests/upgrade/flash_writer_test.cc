// The flash writer against the simulated chip: every case asserts the
// whole partition afterwards, image bytes and bad-block table, whether the
// write succeeded or was refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "common/wait_until.h"
#include "upgrade/flash_writer.h"
#include "upgrade/sim_flash_fixture.h"
#include "upgrade/upgrade_file_builder.h"

namespace {

using upgrade_file::Bytes;
using upgrade_file::Pattern;

constexpr uint32_t K = 1024;
constexpr uint32_t B = 128 * K;  // NAND erase block
constexpr uint32_t kPage = 2 * K;

// mtd0 boot (NAND) | mtd1 kernel (NOR) | mtd2 appfs (NAND) | mtd3 app (NAND) | mtd5 factory (NOR)
constexpr int kBoot = 0, kKernel = 1, kAppfs = 2, kApp = 3, kFactory = 5;

enum class Writer { Memory, File };
const char *Name(Writer w) { return w == Writer::Memory ? "memory" : "file"; }

class FlashWriterTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }

    // A fresh chip: every partition holds data of an earlier write, no
    // faults, no bad blocks.
    void Reset() {
        flash_.reset();
        flash_.emplace();
        flash_->Nand(kBoot, "boot", 4 * B, B, kPage);
        flash_->Nor(kKernel, "kernel", 256 * K, 64 * K);
        flash_->Nand(kAppfs, "appfs", 8 * B, B, kPage);
        flash_->Nand(kApp, "app", 8 * B, B, kPage);
        flash_->Nor(kFactory, "factory", 64 * K, 64 * K);
        flash_->Create();
        for (int n : {kBoot, kKernel, kAppfs, kApp, kFactory}) flash_->SetImage(n, Old(n));
    }

    Bytes Old(int n) { return Pattern(flash_->Image(n).size(), 200 + n); }
    static Bytes Data(size_t size) { return Pattern(size, 7); }

    // Writes size bytes of Data() with the chosen writer. The caller's
    // buffer goes on past size, so that padding taken from it would show.
    int Write(Writer w, int mtd, uint32_t size, uint32_t start, uint32_t eraseLen) {
        Bytes data = Data(size + kPage);
        if (w == Writer::Memory) return Zorv_update_Flash_WriteMtd(mtd, data.data(), size, start, eraseLen);
        FILE *file = std::tmpfile();
        std::fwrite(data.data(), 1, data.size(), file);
        std::rewind(file);
        int result = Zorv_update_Flash_WriteFileMtd(mtd, file, size, start, eraseLen);
        std::fclose(file);
        return result;
    }

    std::optional<SimFlashFixture> flash_;
};

// Image helpers: a region erased, a region holding data[from, from+len).
void Erase(Bytes &image, uint32_t at, uint32_t len) { std::fill_n(image.begin() + at, len, 0xFF); }
void Put(Bytes &image, uint32_t at, const Bytes &data, uint32_t from, uint32_t len) {
    std::copy_n(data.begin() + from, len, image.begin() + at);
}

struct FailureCase {
    const char *name;
    Writer writer;
    int mtd;
    uint32_t size, start, eraseLen;
    std::function<void(SimFlashSpec &)> fault;
    int result;
    // From the partition's old image and the data, what it holds afterwards.
    std::function<void(Bytes &image, const Bytes &data)> expect;
    std::vector<uint32_t> bad;  // bad-block table afterwards
    const char *message = nullptr;  // logged or printed, where the text matters
};

void NoChange(Bytes &, const Bytes &) {}

const FailureCase kFailures[] = {
    // A bad block in the range: from memory it uses up its place (the
    // range is not extended), from a file the next good block is erased.
    {"bad block, whole partition", Writer::Memory, kApp, 3 * B, 0, 0, [](SimFlashSpec &s) { s.badBlocks = {2 * B}; },
     0,
     [](Bytes &im, const Bytes &d) {
         Erase(im, 0, 2 * B), Erase(im, 3 * B, 5 * B);
         Put(im, 0, d, 0, 2 * B), Put(im, 3 * B, d, 2 * B, B);
     },
     {2 * B}, "Bad block at 3 block(s) from 40000 will be skipped"},
    {"bad block, whole partition", Writer::File, kApp, 3 * B, 0, 0, [](SimFlashSpec &s) { s.badBlocks = {2 * B}; }, 0,
     [](Bytes &im, const Bytes &d) {
         Erase(im, 0, 2 * B), Erase(im, 3 * B, 5 * B);
         Put(im, 0, d, 0, 2 * B), Put(im, 3 * B, d, 2 * B, B);
     },
     {2 * B}, "skip 40000 to 60000"},
    // The data then lands on a block the call did not erase: read-back
    // catches it, and that good block is not marked bad for it.
    {"bad block, range as long as the data", Writer::Memory, kApp, 3 * B, 0, 3 * B,
     [](SimFlashSpec &s) { s.badBlocks = {2 * B}; }, -1,
     [](Bytes &im, const Bytes &d) {
         Put(im, 0, d, 0, 2 * B);
         for (uint32_t i = 0; i < B; ++i) im[3 * B + i] &= d[2 * B + i];
     },
     {2 * B}, "was not erased by this write"},
    {"bad block, range as long as the data", Writer::File, kApp, 3 * B, 0, 3 * B,
     [](SimFlashSpec &s) { s.badBlocks = {2 * B}; }, 0,
     [](Bytes &im, const Bytes &d) { Put(im, 0, d, 0, 2 * B), Put(im, 3 * B, d, 2 * B, B); }, {2 * B}},

    // An erase failing: from memory the call ends there; from a file a
    // NAND block is marked bad and replaced, a NOR one ends the call.
    {"erase failure", Writer::Memory, kApp, 2 * B, 0, 0, [](SimFlashSpec &s) { s.eraseFail = {B + 10}; }, -1,
     [](Bytes &im, const Bytes &) { Erase(im, 0, B); }, {}, "While erasing blocks 0x00020000-0x00040000 on /dev/mtd3"},
    {"erase failure", Writer::File, kApp, 2 * B, 0, 0, [](SimFlashSpec &s) { s.eraseFail = {B + 10}; }, 0,
     [](Bytes &im, const Bytes &d) {
         Erase(im, 0, B), Erase(im, 2 * B, 6 * B);
         Put(im, 0, d, 0, B), Put(im, 2 * B, d, B, B);
     },
     {B}, "Erase [/dev/mtd3][0x20000] failed. errno=5"},
    {"erase failure on NOR", Writer::File, kKernel, 128 * K, 0, 0, [](SimFlashSpec &s) { s.eraseFail = {64 * K}; }, -1,
     [](Bytes &im, const Bytes &) { Erase(im, 0, 64 * K); }, {}},

    // A write failing: NOR ends the call with what was programmed; NAND
    // marks the block and writes its data, whole, into the next good one.
    {"write failure on NOR", Writer::Memory, kKernel, 192 * K, 0, 0, [](SimFlashSpec &s) { s.writeFail = {100 * K}; },
     -1, [](Bytes &im, const Bytes &d) { Erase(im, 0, 256 * K), Put(im, 0, d, 0, 100 * K); }, {}},
    {"write failure on NOR", Writer::File, kKernel, 192 * K, 0, 0, [](SimFlashSpec &s) { s.writeFail = {100 * K}; },
     -1, [](Bytes &im, const Bytes &d) { Erase(im, 0, 256 * K), Put(im, 0, d, 0, 100 * K); }, {}},
    {"write failure on NAND", Writer::Memory, kApp, 2 * B, 0, 0,
     [](SimFlashSpec &s) { s.writeFail = {B + 2 * kPage + 5}; }, 0,
     [](Bytes &im, const Bytes &d) {
         Erase(im, 0, 8 * B);
         Put(im, 0, d, 0, B), Put(im, B, d, B, 2 * kPage), Put(im, 2 * B, d, B, B);
     },
     {B}, "Marking block at 00020000 bad"},
    {"write failure on NAND", Writer::File, kApp, 2 * B, 0, 0,
     [](SimFlashSpec &s) { s.writeFail = {B + 2 * kPage + 5}; }, 0,
     [](Bytes &im, const Bytes &d) {
         Erase(im, 0, 8 * B);
         Put(im, 0, d, 0, B), Put(im, B, d, B, 2 * kPage), Put(im, 2 * B, d, B, B);
     },
     {B}},

    // A block going bad: it takes the write, only reading back shows it.
    {"read-back on NAND", Writer::File, kApp, 2 * B, 0, 0, [](SimFlashSpec &s) { s.goesBad = {B + 5}; }, 0,
     [](Bytes &im, const Bytes &d) {
         Erase(im, 0, 8 * B);
         Put(im, 0, d, 0, B), Put(im, B, d, B, B), Put(im, 2 * B, d, B, B);
         im[B + 5] ^= 0x01;
     },
     {B}, "differs from what was written at 0x00020005"},
    {"read-back on NOR", Writer::Memory, kKernel, 128 * K, 0, 0, [](SimFlashSpec &s) { s.goesBad = {70 * K}; }, -1,
     [](Bytes &im, const Bytes &d) {
         Erase(im, 0, 256 * K), Put(im, 0, d, 0, 128 * K);
         im[70 * K] ^= 0x01;
     },
     {}, "differs from what was written at 0x00011800"},
    // Writing over a block that was not erased (the range is shorter than the data).
    {"unerased NOR block", Writer::Memory, kKernel, 128 * K, 0, 64 * K, nullptr, -1,
     [](Bytes &im, const Bytes &d) {
         Put(im, 0, d, 0, 64 * K);
         for (uint32_t i = 64 * K; i < 128 * K; ++i) im[i] &= d[i];
     },
     {}},

    // The first block of device 0 holds the boot loader: never marked.
    {"device 0 position 0", Writer::Memory, kBoot, B, 0, 0, [](SimFlashSpec &s) { s.writeFail = {0}; }, -1,
     [](Bytes &im, const Bytes &) { Erase(im, 0, 4 * B); }, {}},
    {"device 0 position 0", Writer::File, kBoot, B, 0, 0, [](SimFlashSpec &s) { s.goesBad = {3}; }, -1,
     [](Bytes &im, const Bytes &d) {
         Erase(im, 0, 4 * B), Put(im, 0, d, 0, B);
         im[3] ^= 0x01;
     },
     {}},

    // Refused before anything is erased.
    {"larger than the good space", Writer::Memory, kApp, 7 * B + 1, 0, 0,
     [](SimFlashSpec &s) { s.badBlocks = {2 * B}; }, -1, NoChange, {2 * B}, "won't fit into /dev/mtd3"},
    {"larger than the good space", Writer::File, kApp, 6 * B + 1, B, 0, [](SimFlashSpec &s) { s.badBlocks = {2 * B}; },
     -1, NoChange, {2 * B}},
    {"larger than the partition", Writer::File, kKernel, 256 * K + 1, 0, 0, nullptr, -1, NoChange, {}, "Size 262145 won't fit into /dev/mtd1 : device size = 262144"},
    {"unaligned start", Writer::Memory, kApp, kPage, 1000, 0, nullptr, -1, NoChange, {}, "Start pos 1000 won't fit into /dev/mtd3"},
    {"unaligned erase length", Writer::File, kApp, kPage, 0, B + kPage, nullptr, -1, NoChange, {}, "Erase pos 0 won't fit into /dev/mtd3"},
    {"start past the end", Writer::File, kApp, 0, 9 * B, 0, nullptr, -1, NoChange, {}},
    {"erase range past the end", Writer::Memory, kApp, kPage, 4 * B, 5 * B, nullptr, -1, NoChange, {}},
    {"device number 6", Writer::Memory, 6, kPage, 0, 0, nullptr, -1, NoChange, {}, "Param err : iMtdBlockNum = 6"},
    {"device number -1", Writer::File, -1, kPage, 0, 0, nullptr, -1, NoChange, {}, "Param err : iMtdBlockNum = -1"},

    // The last page padded with 0xFF, never with what follows the data.
    {"partial last page", Writer::Memory, kApp, B + 1000, B, 2 * B, nullptr, 0,
     [](Bytes &im, const Bytes &d) { Erase(im, B, 2 * B), Put(im, B, d, 0, B + 1000); }, {}},
    {"partial last page", Writer::File, kApp, 1000, 0, B, nullptr, 0,
     [](Bytes &im, const Bytes &d) { Erase(im, 0, B), Put(im, 0, d, 0, 1000); }, {}},
    {"partial write at an offset", Writer::File, kKernel, 70 * K + 3, 64 * K, 128 * K, nullptr, 0,
     [](Bytes &im, const Bytes &d) { Erase(im, 64 * K, 128 * K), Put(im, 64 * K, d, 0, 70 * K + 3); }, {}},
};

TEST_F(FlashWriterTest, EachFailureLeavesThePartitionAsExpected) {
    for (const FailureCase &c : kFailures) {
        SCOPED_TRACE(std::string(c.name) + " (" + Name(c.writer) + ")");
        Reset();
        const int mtd = c.mtd >= 0 && c.mtd <= kFactory ? c.mtd : kApp;
        if (c.fault) c.fault(flash_->Spec(mtd));
        flash_->WriteDescription();
        Bytes expected = Old(mtd);
        CapturedDefaultLog log;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Write(c.writer, c.mtd, c.size, c.start, c.eraseLen), c.result);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (c.message) {
            EXPECT_TRUE(printed.find(c.message) != std::string::npos ||
                        std::any_of(log.Lines().begin(), log.Lines().end(),
                                    [&](const std::string &line) { return line.find(c.message) != std::string::npos; }))
                << "no \"" << c.message << "\"";
        }
        c.expect(expected, Data(c.size + kPage));
        Bytes image = flash_->Image(mtd);
        ASSERT_EQ(image.size(), expected.size());
        EXPECT_TRUE(image == expected) << "first difference at 0x" << std::hex
                                       << (std::mismatch(image.begin(), image.end(), expected.begin()).first -
                                           image.begin());
        std::vector<uint32_t> bad = flash_->BadBlocks(mtd);
        std::sort(bad.begin(), bad.end());
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(Zorv_update_Flash_GetEWStatus(), 0u);
    }
}

TEST_F(FlashWriterTest, ByNameMatchesTheWholeName) {
    // "app" is also the start of "appfs", listed first; "actor" is inside "factory".
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum("app"), kApp);
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum("appfs"), kAppfs);
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum("actor"), -1);
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum("nosuch"), -1);
    EXPECT_EQ(Zorv_update_Flash_GetMtdNum(""), -1);

    Bytes data = Data(3 * kPage);
    EXPECT_EQ(Zorv_update_Flash_WriteMtd_ByName("app", data.data(), 3 * kPage, 0, B), 0);
    FILE *file = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), file);
    for (const char *name : {"actor", "nosuch", "", "fs"}) {
        SCOPED_TRACE(name);
        std::rewind(file);
        EXPECT_EQ(Zorv_update_Flash_WriteFileMtd_ByName(name, file, 3 * kPage, 0, 0), -1);
        EXPECT_EQ(Zorv_update_Flash_WriteMtd_ByName(name, data.data(), 3 * kPage, 0, 0), -1);
    }
    std::fclose(file);

    Bytes app = Old(kApp);
    Erase(app, 0, B), Put(app, 0, data, 0, 3 * kPage);
    EXPECT_TRUE(flash_->Image(kApp) == app);
    for (int n : {kBoot, kKernel, kAppfs, kFactory}) EXPECT_TRUE(flash_->Image(n) == Old(n)) << n;
}

TEST_F(FlashWriterTest, NoDataWritesNothingAfterTheErase) {
    EXPECT_EQ(Zorv_update_Flash_WriteMtd(kKernel, nullptr, 0, 64 * K, 64 * K), 0);
    Bytes kernel = Old(kKernel);
    Erase(kernel, 64 * K, 64 * K);
    EXPECT_TRUE(flash_->Image(kKernel) == kernel);
    // Data missing for a size is refused before anything is erased.
    EXPECT_EQ(Zorv_update_Flash_WriteMtd(kKernel, nullptr, 10, 0, 0), -1);
    EXPECT_EQ(Zorv_update_Flash_WriteFileMtd(kKernel, nullptr, 10, 0, 0), -1);
    EXPECT_TRUE(flash_->Image(kKernel) == kernel);
}

// One write at a time: a second call, from either writer, is refused
// while the first runs, and leaves its progress alone. The progress rises
// to the size and is 0 once the write is over. The first write reads its
// data from a pipe that the test fills in two halves, so that it is seen
// half-way however fast or slow the machine runs it.
TEST(FlashWriterThreads, OneWriteAtATimeWithProgressFromAnotherThread) {
    constexpr uint32_t kSize = 6 * 1024 * K;
    SimFlashFixture flash;
    flash.Nand(kApp, "app", 8 * 1024 * K, B, kPage);
    flash.Nor(kKernel, "kernel", 256 * K, 64 * K);
    flash.Create();
    CapturedDefaultLog log(COMMON_LOG_ERROR);
    const Bytes data = Pattern(kSize, 9);
    EXPECT_EQ(Zorv_update_Flash_GetEWStatus(), 0u);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FILE *source = ::fdopen(ends[0], "rb");
    ASSERT_NE(source, nullptr);
    std::promise<void> restMayGo;
    std::thread feeder([&, go = restMayGo.get_future()] {
        auto put = [&](size_t from, size_t to) {
            while (from < to) {
                const ssize_t n = ::write(ends[1], data.data() + from, to - from);
                if (n <= 0) break;
                from += static_cast<size_t>(n);
            }
        };
        put(0, kSize / 2);
        go.wait();
        put(kSize / 2, kSize);
        ::close(ends[1]);
    });
    std::atomic<int> result{1};
    std::thread writer([&] { result = Zorv_update_Flash_WriteFileMtd(kApp, source, kSize, 0, 0); });

    std::vector<unsigned> seen;
    auto sample = [&] {
        seen.push_back(Zorv_update_Flash_GetEWStatus());
        return seen.back();
    };
    // All erased and half the data written, the writer waits for the rest.
    EXPECT_TRUE(test_wait::WaitUntil([&] { return sample() > kSize / 2; }));
    EXPECT_LT(seen.back(), kSize);
    Bytes small = Pattern(kPage, 1);
    EXPECT_EQ(Zorv_update_Flash_WriteMtd(kKernel, small.data(), kPage, 0, 0), -1);
    FILE *file = std::tmpfile();
    std::fwrite(small.data(), 1, small.size(), file);
    std::rewind(file);
    EXPECT_EQ(Zorv_update_Flash_WriteFileMtd(kKernel, file, kPage, 0, 0), -1);
    std::fclose(file);

    restMayGo.set_value();
    EXPECT_TRUE(test_wait::WaitUntil(
        [&] {
            sample();
            return result.load() != 1;
        },
        test_wait::kGenerous, std::chrono::milliseconds(2)));
    writer.join();
    feeder.join();
    std::fclose(source);
    EXPECT_EQ(result.load(), 0);
    // Rising to its peak; the counters going back to 0 as the call ends
    // may be caught half-way by the last samples.
    EXPECT_TRUE(std::is_sorted(seen.begin(), std::max_element(seen.begin(), seen.end()) + 1));
    EXPECT_LE(seen.back(), kSize);
    EXPECT_EQ(Zorv_update_Flash_GetEWStatus(), 0u);

    auto logged = [&](const std::string &text) {
        return std::any_of(log.Lines().begin(), log.Lines().end(),
                           [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(logged("Writing now!"));
    EXPECT_TRUE(logged("Writing busy now!"));
    Bytes app(8 * 1024 * K, 0xFF);
    std::copy(data.begin(), data.end(), app.begin());
    EXPECT_TRUE(flash.Image(kApp) == app);
    EXPECT_TRUE(flash.Image(kKernel) == Bytes(256 * K, 0xFF));
}

}  // namespace
