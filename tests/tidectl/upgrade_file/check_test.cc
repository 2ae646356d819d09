// The PC-side check of upgrade files: what a good file reports (where each
// part or package goes, digests, boards, trailer) and a table of files the
// camera would refuse, each with the reason the tool gives.
#include "tidectl/upgrade_file/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "upgrade/sign_helper.h"
#include "upgrade/upgrade_file_builder.h"

namespace tidectl {
namespace {

using upgrade_file::Bytes;

std::string Write(const Bytes &bytes, const std::string &name = "upgrade.bin") {
    // A name of this process's own: the cases run as parallel processes,
    // beside other checkouts' runs.
    const std::string path = ::testing::TempDir() + "/upgrade_file_test." + std::to_string(::getpid()) + "." + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes GoodRpuf() {
    return upgrade_file::Rpuf({0xA31C, 0x1234}, {{128, 256, upgrade_file::Pattern(3000, 1)},
                                                 {4096, 0, upgrade_file::Pattern(1024, 2)}});
}

Bytes GoodBupf() {
    using upgrade_file::Pattern;
    return upgrade_file::Bupf({0xA31C, 0xB000},
                              {{4, Pattern(5000, 1)},
                               {20, Pattern(2000, 2), "app"},
                               {20, Pattern(100, 3), "FACTORY"},
                               {21, Pattern(300, 4), "", 6},
                               {8, Pattern(10, 5), "/usr/etc/x.conf"},
                               {7, Pattern(10, 6)},
                               {9, Pattern(700, 7), "x", 0, false}},
                              true);
}

TEST(UpgradeFileTest, RpufReportsPartsBoardsAndDigests) {
    UpgradeFileReport r;
    std::string error;
    ASSERT_TRUE(UpgradeFile_Check(Write(GoodRpuf()).c_str(), &r, &error)) << error;
    EXPECT_EQ(r.format, UpgradeFormat::kRpuf);
    EXPECT_TRUE(r.headerDigestOk);
    EXPECT_EQ(r.boards, (std::vector<uint32_t>{0xA31C, 0x1234}));
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_EQ(r.parts[0].flashAddress, 128u * 1024);
    EXPECT_EQ(r.parts[0].eraseBytes, 256u * 1024);
    EXPECT_EQ(r.parts[0].dataBytes, 3u * 1024);  // padded to whole KiB
    EXPECT_EQ(r.parts[1].fileOffset, 1024u + 3 * 1024);
    EXPECT_EQ(r.parts[1].eraseBytes, 0u);
    EXPECT_TRUE(r.parts[0].digestOk && r.parts[1].digestOk);
    EXPECT_FALSE(r.trailer.present);
    EXPECT_TRUE(UpgradeFile_FitsBoard(r, 0x1234));
    EXPECT_FALSE(UpgradeFile_FitsBoard(r, 0x1235));
}

TEST(UpgradeFileTest, BupfReportsWhereEachPackageGoes) {
    UpgradeFileReport r;
    std::string error;
    ASSERT_TRUE(UpgradeFile_Check(Write(GoodBupf()).c_str(), &r, &error)) << error;
    EXPECT_EQ(r.format, UpgradeFormat::kBupf);
    EXPECT_TRUE(r.reset);
    EXPECT_EQ(r.boards, (std::vector<uint32_t>{0xA31C, 0xB000}));
    ASSERT_EQ(r.packages.size(), 7u);
    struct Want {
        const char *target;
        bool skipped;
        bool checked;
    } want[] = {{"mtd4", false, true},
                {"partition \"app\"", false, true},
                {"partition \"FACTORY\"", true, true},
                {"mtd5 (passed over if it is the factory partition)", false, true},
                {"file /usr/etc/x.conf", false, true},
                {"nothing (type not installed)", true, true},
                {"archive unpacked over /, with its scripts", false, false}};
    for (size_t i = 0; i < r.packages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.packages[i].target, want[i].target);
        EXPECT_EQ(r.packages[i].skipped, want[i].skipped);
        EXPECT_EQ(r.packages[i].digestChecked, want[i].checked);
        EXPECT_EQ(r.packages[i].digestOk, want[i].checked);
    }
    EXPECT_EQ(r.packages[4].name, "/usr/etc/x.conf");
    EXPECT_TRUE(UpgradeFile_FitsBoard(r, 0));  // a camera of board type 0 takes every file
}

TEST(UpgradeFileTest, TrailerIsReadAndLeavesTheFormatAlone) {
    const upgrade_file::SignKey key = upgrade_file::MakeSignKey(7);
    const Bytes file = GoodBupf();
    UpgradeFileReport r;
    std::string error;
    ASSERT_TRUE(UpgradeFile_Check(Write(upgrade_file::Signed(file, key)).c_str(), &r, &error))
        << error;
    EXPECT_TRUE(r.trailer.present);
    EXPECT_EQ(r.trailer.state, "ok");
    EXPECT_EQ(r.trailer.signedLength, file.size());
    unsigned char id[UPDATE_SIGN_KEY_ID_SIZE];
    updateSign_KeyId(key.publicKey, id);
    char idText[2 * UPDATE_SIGN_KEY_ID_SIZE + 1];
    updateSign_KeyIdText(id, idText);
    EXPECT_EQ(r.trailer.keyId, idText);

    Bytes cut = upgrade_file::Signed(file, key);
    cut.resize(cut.size() - 10);
    ASSERT_TRUE(UpgradeFile_Check(Write(cut).c_str(), &r, &error)) << error;
    EXPECT_EQ(r.trailer.state, "truncated");
}

void SetLe32(Bytes &b, size_t at, uint32_t v) {
    upgrade_file::PutLe32(b, at, v);
}

// Every package and part in words, as inspect shows them without
// --verbose.
TEST(UpgradeFileTest, PackagesAndPartsInWords) {
    UpgradeFileReport r;
    std::string error;
    ASSERT_TRUE(UpgradeFile_Inspect(Write(GoodBupf()).c_str(), &r, &error)) << error;
    const std::vector<std::string> bupf = {
        "partition mtd4, 4.9 KiB",
        "partition app, 2.0 KiB",
        "nothing (partition FACTORY is never written)",
        "partition mtd5, 300 bytes (passed over if it is factory)",
        "file /usr/etc/x.conf, 10 bytes",
        "nothing (a kind of package cameras pass over)",
        "archive, 700 bytes (not a readable gzip tar archive)",
    };
    ASSERT_EQ(r.packages.size(), bupf.size());
    for (size_t i = 0; i < bupf.size(); ++i) EXPECT_EQ(UpgradeFile_Describe(r.packages[i]), bupf[i]) << i;

    ASSERT_TRUE(UpgradeFile_Inspect(Write(GoodRpuf()).c_str(), &r, &error)) << error;
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_EQ(UpgradeFile_Describe(r.parts[0]), "3.0 KiB at 128.0 KiB of the flash, 256.0 KiB erased first");
    EXPECT_EQ(UpgradeFile_Describe(r.parts[1]), "1.0 KiB at 4.0 MiB of the flash, written without an erase");
    EXPECT_EQ(UpgradeFile_Size(uint64_t{8} << 20), "8.0 MiB");
}

TEST(UpgradeFileTest, RefusedFiles) {
    using upgrade_file::Pattern;
    const Bytes rpuf = GoodRpuf();
    const Bytes bupf = GoodBupf();
    const size_t lastChecked = upgrade_file::BupfPackageOffset(bupf, 5);
    const size_t secondPackage = upgrade_file::BupfPackageOffset(bupf, 1);
    struct Case {
        const char *name;
        const Bytes &base;
        std::function<void(Bytes &)> damage;
        const char *says;
    } cases[] = {
        {"rpuf short", rpuf, [](Bytes &b) { b.resize(1000); },
         "shorter than the 1024-byte RPUF header"},
        {"rpuf header length", rpuf,
         [](Bytes &b) {
             SetLe32(b, 4, 1025);
             upgrade_file::RpufSealHeader(b);
         },
         "header length 1025 is above 1024"},
        {"rpuf part count", rpuf,
         [](Bytes &b) {
             b[95] = 30;
             upgrade_file::RpufSealHeader(b);
         },
         "part count 30 is above 29"},
        {"rpuf header byte", rpuf, [](Bytes &b) { b[40] ^= 1; }, "header digest does not match"},
        {"rpuf part byte", rpuf, [](Bytes &b) { b[1024 + 3 * 1024 + 5] ^= 1; },
         "part 1 digest does not match"},
        {"rpuf cut data", rpuf, [](Bytes &b) { b.pop_back(); },
         "part 1 runs past the end of the file"},
        {"rpuf no parts", rpuf,
         [](Bytes &b) {
             b[95] = 0;
             upgrade_file::RpufSealHeader(b);
         },
         "has no parts"},
        {"rpuf negative parts", rpuf,
         [](Bytes &b) {
             b[95] = 0xFF;
             upgrade_file::RpufSealHeader(b);
         },
         "has no parts"},
        {"bupf short", bupf, [](Bytes &b) { b.resize(30); },
         "shorter than the 36-byte BUPF header"},
        {"bupf 0 packages", bupf, [](Bytes &b) { SetLe32(b, 28, 0); },
         "package count is not 1 to 32"},
        {"bupf 33 packages", bupf, [](Bytes &b) { SetLe32(b, 28, 33); },
         "package count is not 1 to 32"},
        {"bupf type mark", bupf, [](Bytes &b) { SetLe32(b, 4, 0); }, "type mark is 0"},
        {"bupf 0 boards", bupf, [](Bytes &b) { SetLe32(b, 20, 0); }, "board count is not 1 to 256"},
        {"bupf 257 boards", bupf, [](Bytes &b) { SetLe32(b, 20, 257); },
         "board count is not 1 to 256"},
        {"bupf table outside", bupf, [](Bytes &b) { SetLe32(b, 32, 10240 - 8); },
         "outside the file's first 10240 bytes"},
        {"bupf package magic", bupf, [=](Bytes &b) { b[secondPackage] = 'x'; },
         "package 1 has no package magic"},
        {"bupf payload too long", bupf,
         [=](Bytes &b) { SetLe32(b, secondPackage + 16, 0x20000001); },
         "package 1 payload 536870913 bytes is above 536870912"},
        {"bupf name too long", bupf, [=](Bytes &b) { SetLe32(b, secondPackage + 44, 64); },
         "package 1 name length 64 is past its payload or its limit"},
        {"bupf last checked payload", bupf, [=](Bytes &b) { b[lastChecked + 56 + 9] ^= 1; },
         "package 5 digest does not match"},
        {"bupf cut unchecked payload", bupf, [](Bytes &b) { b.pop_back(); },
         "package 6 payload runs past the end of the file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = c.base;
        c.damage(file);
        UpgradeFileReport r;
        std::string error;
        EXPECT_FALSE(UpgradeFile_Check(Write(file).c_str(), &r, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

TEST(UpgradeFileTest, ABadHeaderDigestStillShowsTheParts) {
    Bytes file = GoodRpuf();
    file[40] ^= 1;
    UpgradeFileReport r;
    std::string error;
    ASSERT_TRUE(UpgradeFile_Inspect(Write(file).c_str(), &r, &error)) << error;
    EXPECT_FALSE(r.headerDigestOk);
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_TRUE(r.parts[1].digestOk);
}

TEST(UpgradeFileTest, NeitherFormatIsNotInspected) {
    UpgradeFileReport r;
    std::string error;
    EXPECT_FALSE(UpgradeFile_Inspect(Write(Bytes(100, 'x')).c_str(), &r, &error));
    EXPECT_NE(error.find("neither an RPUF image"), std::string::npos) << error;
    EXPECT_FALSE(UpgradeFile_Inspect((::testing::TempDir() + "/missing").c_str(), &r, &error));
}

}  // namespace
}  // namespace tidectl
