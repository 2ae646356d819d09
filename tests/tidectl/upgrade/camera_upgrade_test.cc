// What tidectl upgrade checks before it sends anything: the file's format
// and digest, and the server a camera is pointed at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/md5.h"
#include "tidectl/upgrade/camera_upgrade.h"
#include "upgrade/upgrade_file_builder.h"

namespace tidectl {
namespace {

std::string WriteTemp(const std::string &bytes) {
    char path[] = "/tmp/cmd_upgrade_test.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return path;
}

std::string Text(const upgrade_file::Bytes &b) { return std::string(b.begin(), b.end()); }

TEST(UpgradeFileCheckTest, FormatAndDigestOfGoodFilesAndRefusals) {
    using upgrade_file::Pattern;
    const std::string rpuf = Text(upgrade_file::Rpuf({0xA31C}, {{128, 256, Pattern(3000000, 1)}}));
    const std::string bupf = Text(upgrade_file::Bupf({0xA31C}, {{20, Pattern(2000, 2), "app"}}, false));
    std::string damaged = rpuf;
    damaged[damaged.size() - 10] ^= 1;  // a part's digest no longer matches
    struct Case {
        std::string bytes;
        bool ok;
        UpgradeFormat format;
    };
    const Case cases[] = {
        {rpuf, true, UpgradeFormat::kRpuf},
        {bupf, true, UpgradeFormat::kBupf},
        {damaged, false, UpgradeFormat::kRpuf},
        {"BRPU" + std::string(3000, 'x'), false, UpgradeFormat::kRpuf},
        {"FPU", false, UpgradeFormat::kRpuf},
        {"", false, UpgradeFormat::kRpuf},
        {"\x1f\x8b\x08\x00 a gzip file", false, UpgradeFormat::kRpuf},
    };
    for (const Case &c : cases) {
        const std::string path = WriteTemp(c.bytes);
        UpgradeFile file;
        std::string error;
        EXPECT_EQ(CheckUpgradeFile(path, &file, &error), c.ok) << c.bytes.size() << " bytes: " << error;
        if (c.ok) {
            EXPECT_EQ(file.format, c.format);
            EXPECT_EQ(file.size, c.bytes.size());
            unsigned char digest[16];
            char hex[33];
            Common_Md5_Simply(c.bytes.data(), static_cast<int>(c.bytes.size()), digest, hex);
            EXPECT_EQ(file.md5, hex);
        } else {
            EXPECT_FALSE(error.empty());
        }
        ::unlink(path.c_str());
    }
    UpgradeFile file;
    std::string error;
    EXPECT_FALSE(CheckUpgradeFile("/nonexistent/fw.bin", &file, &error));
}

// The board type the camera computes from the same serial number: its
// first four characters read as scanf's "%x" reads them.
TEST(UpgradeFileCheckTest, BoardFromTheSerialNumber) {
    struct Case {
        const char *serial;
        uint32_t board;
    } cases[] = {
        {"A31C24120042", 0xA31C},
        {"a31c", 0xA31C},
        {"12G4", 0x12},  // stops at the first non-digit
        {"", 0},
        {"0x1A2B3C", 0x1A},        // the prefix counts among the four
        {"0X7", 0x7},
        {"0xZZ99", 0},             // a prefix and no digit
        {" 12A9", 0x12A},          // blanks are skipped, and count
        {"\t\tB7", 0xB7},
        {"    A31C", 0},           // only blanks in the four
        {"-123", 0xFFFFFEDDu},     // a sign negates, as an unsigned value
        {"-1", 0xFFFFFFFFu},
        {"+A3C", 0xA3C},
        {"-", 0},
        {"-G12", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(BoardOfSerial(c.serial), c.board) << '"' << c.serial << '"';
}

// A bare -1 to a Start the camera takes is its answer while another job
// runs: told as the busy reason; a reason the camera gives stays its own.
TEST(UpgradeStartTest, BareRefusalIsTheBusyOne) {
    EXPECT_EQ(StartRefusalReason(-1, ""), kStartBusyDescribe);
    EXPECT_EQ(StartRefusalReason(-1, "busy with another upgrade"), "busy with another upgrade");
    EXPECT_EQ(StartRefusalReason(-1, "FilePath must not begin with '-'"), "FilePath must not begin with '-'");
    EXPECT_EQ(StartRefusalReason(-6, ""), "");
}

TEST(UpgradeSourceTest, TftpAndFtpUrls) {
    struct Case {
        const char *url;
        bool ok;
        UpgradeSource::Kind kind;
        const char *host;
        int port;
        const char *path;
    };
    const Case cases[] = {
        {"tftp://192.0.2.1/fw.rpuf", true, UpgradeSource::Kind::kTftp, "192.0.2.1", 0, "fw.rpuf"},
        {"tftp://192.0.2.1:6969/dir/fw.rpuf", true, UpgradeSource::Kind::kTftp, "192.0.2.1", 6969, "dir/fw.rpuf"},
        {"ftp://files.example//abs/fw.bupf", true, UpgradeSource::Kind::kFtp, "files.example", 0, "/abs/fw.bupf"},
        {"ftp://user:secret@192.0.2.1/fw", false, {}, "", 0, ""},  // credentials stay out of the command line
        {"http://192.0.2.1/fw", false, {}, "", 0, ""},
        {"tftp://192.0.2.1", false, {}, "", 0, ""},
        {"tftp://192.0.2.1:0/fw", false, {}, "", 0, ""},
        {"tftp://192.0.2.1:99999/fw", false, {}, "", 0, ""},
        {"tftp://-x/fw", false, {}, "", 0, ""},
        {"tftp://192.0.2.1/-fw", false, {}, "", 0, ""},
    };
    for (const Case &c : cases) {
        UpgradeSource s;
        std::string error;
        ASSERT_EQ(ParseUpgradeSource(c.url, &s, &error), c.ok) << c.url << ": " << error;
        if (!c.ok) continue;
        EXPECT_EQ(s.kind, c.kind) << c.url;
        EXPECT_EQ(s.host, c.host) << c.url;
        EXPECT_EQ(s.port, c.port) << c.url;
        EXPECT_EQ(s.path, c.path) << c.url;
    }
}

}  // namespace
}  // namespace tidectl

namespace tidectl {
namespace {

// What an upgrade does to a camera's version, decided on the PC before
// anything is sent.
TEST(VersionPlanTest, FileManifestAgainstTheCameraVersion) {
    auto report = [](const std::string &version, const std::string &minimum) {
        UpgradeFileReport r;
        r.manifest.present = r.manifest.ok = !version.empty();
        r.manifest.fields.version = version;
        r.manifest.fields.minVersion = minimum;
        return r;
    };
    using Kind = VersionPlan::Kind;
    struct {
        std::string file, minimum, camera;
        Kind kind;
        const char *arrow;
    } cases[] = {
        {"2.6.0", "", "2.4.1", Kind::kGo, "A31C24120042: 2.4.1 \u2192 2.6.0"},
        {"2.6.0", "", "2.6", Kind::kUpToDate, "A31C24120042: 2.6 \u2192 2.6.0"},
        {"2.3.0", "", "2.4.1", Kind::kDowngrade, "A31C24120042: 2.4.1 \u2192 2.3.0"},
        {"2.6.0", "2.5", "2.4.1", Kind::kBelowMinimum, "A31C24120042: 2.4.1 \u2192 2.6.0"},
        {"2.6.0", "2.4.1", "2.4.1", Kind::kGo, "A31C24120042: 2.4.1 \u2192 2.6.0"},
        {"", "", "2.4.1", Kind::kGo, "A31C24120042: 2.4.1 \u2192 ?"},           // no manifest
        {"2.6.0", "", "", Kind::kGo, "A31C24120042: ? \u2192 2.6.0"},           // no version reported
        {"2.6.0", "", "IPC-build", Kind::kGo, "A31C24120042: IPC-build \u2192 2.6.0"},  // none to compare
    };
    for (const auto &c : cases) {
        VersionPlan plan = PlanVersions(report(c.file, c.minimum), c.camera);
        plan.serial = "A31C24120042";
        EXPECT_EQ(plan.kind, c.kind) << c.file << " over " << c.camera;
        EXPECT_EQ(plan.Arrow(), c.arrow);
    }
}

}  // namespace
}  // namespace tidectl
