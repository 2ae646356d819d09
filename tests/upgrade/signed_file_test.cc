// Signed upgrade files: the key list of the factory data, and the whole
// task (signature check, format check, RPUF installer) against the
// simulated flash chip, whose partitions must stay untouched by every
// file the camera refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "upgrade/log_lines.h"
#include "core/device_recorder.h"
#include "upgrade/mtd_map.h"
#include "upgrade/sign_helper.h"
#include "upgrade/sign_verify.h"
#include "upgrade/sim_flash_fixture.h"
#include "upgrade/update_server.h"
#include "upgrade/upgrade_file_builder.h"

namespace {

using upgrade_file::Bytes;
using upgrade_file::MakeSignKey;
using upgrade_file::Pattern;
using upgrade_file::SignKey;
using upgrade_file::Signed;

constexpr uint32_t K = 1024;
constexpr int kWaitMs = 20000;

const SignKey kKeyA = MakeSignKey(1);
const SignKey kKeyB = MakeSignKey(77);
const std::string kHexA = upgrade_file::KeyHex(kKeyA);
const std::string kHexB = upgrade_file::KeyHex(kKeyB);

TEST(SignKeys, FactoryValueTable) {
    const std::string upper = [] {
        std::string s = kHexA;
        for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    std::string nine;
    for (int i = 0; i < UPDATE_SIGN_MAX_KEYS + 1; ++i) nine += kHexA + ",";
    struct {
        std::string text;
        UpdateSignKeysResult result;
        int count;
    } cases[] = {
        {kHexA, UPDATE_SIGN_KEYS_OK, 1},
        {upper, UPDATE_SIGN_KEYS_OK, 1},
        {kHexA + ", " + kHexB, UPDATE_SIGN_KEYS_OK, 2},
        {" ,\t", UPDATE_SIGN_KEYS_NONE, 0},
        {kHexA.substr(0, 63), UPDATE_SIGN_KEYS_BAD, 0},           // one digit short
        {kHexA + "0", UPDATE_SIGN_KEYS_BAD, 0},                   // one digit long
        {kHexA + ";" + kHexB, UPDATE_SIGN_KEYS_BAD, 0},           // not a separator
        {"g" + kHexA.substr(1), UPDATE_SIGN_KEYS_BAD, 0},         // not a digit
        {kHexA + "," + kHexB.substr(0, 10), UPDATE_SIGN_KEYS_BAD, 0},  // a bad key after a good one
        {nine, UPDATE_SIGN_KEYS_BAD, 0},                          // past the limit
    };
    for (const auto &c : cases) {
        UpdateSignKeys keys;
        EXPECT_EQ(updateSign_ParseKeys(c.text.data(), static_cast<int>(c.text.size()), &keys), c.result) << c.text;
        if (c.result == UPDATE_SIGN_KEYS_OK) {
            EXPECT_EQ(keys.count, c.count) << c.text;
        }
    }
    UpdateSignKeys keys;
    ASSERT_EQ(updateSign_ParseKeys(kHexA.data(), 64, &keys), UPDATE_SIGN_KEYS_OK);
    EXPECT_EQ(0, std::memcmp(keys.keys[0], kKeyA.publicKey, UPDATE_SIGN_PUBLIC_KEY_SIZE));
}

// mtd0 boot (NOR, 128 KiB) | mtd1 kernel (NOR, 256 KiB); the RPUF file
// writes a pattern over the start of the kernel.
class SignedInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        flash_.Nor(0, "boot", 128 * K, 64 * K);
        flash_.Nor(1, "kernel", 256 * K, 64 * K);
        flash_.Create();
        for (int n = 0; n < 2; ++n) {
            before_[n] = Pattern(flash_.Image(n).size(), 10 + n);
            flash_.SetImage(n, before_[n]);
        }
        rpuf_ForgetMtdTable();
        part_ = Pattern(64 * K, 3);
        rpuf_ = upgrade_file::Rpuf({0xA31C}, {{128, 64, part_}});
        bupf_ = upgrade_file::Bupf({0xA31C}, {{20, part_, "kernel"}});
    }
    void TearDown() override { rpuf_ForgetMtdTable(); }

    void SetKeys(const std::string &keysLine) {
        std::ofstream(flash_.Root() + "/factory.ini") << "BoardNumber=0xA31C\n" << keysLine;
    }
    void Restore() {
        for (int n = 0; n < 2; ++n) flash_.SetImage(n, before_[n]);
        rpuf_ForgetMtdTable();
        log_.Clear();
    }
    // Runs the whole task on the file; the public state it ended in.
    int Install(const Bytes &file) {
        const std::string path = flash_.Root() + "/update.bin";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
        const int handle = UpdateServer_Upgrade(0, path.c_str(), 1);
        if (handle < 0) return -1;
        int state = UPDATE_STATE_UPDATING;
        for (int i = 0; i < kWaitMs && state == UPDATE_STATE_UPDATING; ++i) {
            state = UpdateServer_GetUpgradeState(handle);
            if (state == UPDATE_STATE_UPDATING) usleep(1000);
        }
        UpdateServer_CloseUpgradeHandle(handle);
        return state;
    }
    void ExpectUntouched(const std::string &what) {
        for (int n = 0; n < 2; ++n) EXPECT_EQ(flash_.Image(n), before_[n]) << what << ": mtd" << n;
    }
    // Both formats write the part at the start of the kernel partition.
    void ExpectInstalled(const std::string &what) {
        const Bytes kernel = flash_.Image(1);
        ASSERT_GE(kernel.size(), part_.size()) << what;
        EXPECT_TRUE(std::equal(part_.begin(), part_.end(), kernel.begin())) << what;
        EXPECT_EQ(flash_.Image(0), before_[0]) << what;
    }

    SimFlashFixture flash_;
    DeviceRecorder device_;
    LogLines log_{"signed_file_test"};
    std::map<int, Bytes> before_;
    Bytes part_;
    Bytes rpuf_;
    Bytes bupf_;
};

TEST_F(SignedInstall, EveryTamperedFileIsRefusedWithItsReasonAndNothingWritten) {
    SetKeys("UpgradeKeys=" + kHexA + "\n");
    const Bytes good = Signed(rpuf_, kKeyA);
    const size_t trailer = rpuf_.size();
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    // Another image of the same length, and one a KiB longer, signed too.
    const Bytes sameLength = Signed(upgrade_file::Rpuf({0xA31C}, {{128, 64, Pattern(64 * K, 9)}}), kKeyA);
    const Bytes longer = Signed(upgrade_file::Rpuf({0xA31C}, {{128, 64, Pattern(65 * K, 9)}}), kKeyA);
    auto withTrailerOf = [&](const Bytes &other) {
        Bytes b = rpuf_;
        b.insert(b.end(), other.end() - UPDATE_SIGN_TRAILER_SIZE, other.end());
        return b;
    };
    struct {
        const char *what;
        Bytes file;
        const char *reason;
    } cases[] = {
        {"a byte of the part", flipped(upgrade_file::kRpufHeaderSize + 5000), "the signature does not match the file"},
        {"a byte of the header", flipped(200), "the signature does not match the file"},
        {"a byte of the signature", flipped(trailer + UPDATE_SIGN_SIGNATURE_OFFSET + 7),
         "the signature does not match the file"},
        {"a byte of the key identifier", flipped(trailer + UPDATE_SIGN_KEY_ID_OFFSET), "the file is signed by an unknown key"},
        {"a byte of the magic", flipped(trailer + 2), "the file is not signed"},
        {"the version", flipped(trailer + UPDATE_SIGN_VERSION_OFFSET), "the signature trailer has an unknown version"},
        {"the signed length", flipped(trailer + UPDATE_SIGN_LENGTH_OFFSET), "the signature trailer does not belong to a file of this length"},
        {"a truncated trailer", Bytes(good.begin(), good.end() - 10), "the signature trailer is truncated"},
        {"a byte appended", [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         "the file is not signed"},
        {"another key", Signed(rpuf_, kKeyB), "the file is signed by an unknown key"},
        {"the trailer of a file of the same length", withTrailerOf(sameLength), "the signature does not match the file"},
        {"the trailer of a longer file", withTrailerOf(longer), "the signature trailer does not belong to a file of this length"},
        {"no trailer", rpuf_, "the file is not signed"},
        {"an empty file", Bytes{}, "the file is not signed"},
    };
    for (const auto &c : cases) {
        Restore();
        EXPECT_EQ(Install(c.file), UPDATE_STATE_FAILED) << c.what;
        EXPECT_TRUE(log_.Has(std::string("Upgrade file refused: ") + c.reason)) << c.what;
        ExpectUntouched(c.what);
    }
    Restore();
    EXPECT_EQ(Install(good), UPDATE_STATE_FINISHED);
    EXPECT_TRUE(log_.Has("Upgrade file signature verified"));
    ExpectInstalled("the signed file");
}

TEST_F(SignedInstall, KeysDecideWhatInstalls) {
    const Bytes byA = Signed(rpuf_, kKeyA);
    const Bytes byB = Signed(rpuf_, kKeyB);
    const Bytes bupfByA = Signed(bupf_, kKeyA);
    Bytes bupfAltered = bupfByA;
    bupfAltered[bupf_.size() - 1] ^= 0x10;  // the payload's last byte
    struct {
        const char *what;
        std::string keys;
        const Bytes &file;
        int state;
        const char *log;
    } cases[] = {
        {"no key, unsigned", "", rpuf_, UPDATE_STATE_FINISHED, "not verified: no signing key configured"},
        {"no key, signed", "", byA, UPDATE_STATE_FINISHED, "not verified: no signing key configured"},
        {"no key, unsigned package", "", bupf_, UPDATE_STATE_FINISHED, "not verified: no signing key configured"},
        {"no key, signed package", "", bupfByA, UPDATE_STATE_FINISHED, "not verified: no signing key configured"},
        {"key, signed package", "UpgradeKeys=" + kHexA + "\n", bupfByA, UPDATE_STATE_FINISHED, "signature verified"},
        {"key, altered package", "UpgradeKeys=" + kHexA + "\n", bupfAltered, UPDATE_STATE_FAILED,
         "Upgrade file refused: the signature does not match the file"},
        {"key, unsigned package", "UpgradeKeys=" + kHexA + "\n", bupf_, UPDATE_STATE_FAILED,
         "Upgrade file refused: the file is not signed"},
        {"empty key line, signed", "UpgradeKeys=\n", byB, UPDATE_STATE_FINISHED, "not verified"},
        {"two keys, signed by the second", "UpgradeKeys=" + kHexA + "," + kHexB + "\n", byB, UPDATE_STATE_FINISHED,
         "signature verified"},
        // A camera whose key line is damaged must not fall back to
        // installing unverified files.
        {"unreadable key line, signed", "UpgradeKeys=" + kHexA.substr(2) + "\n", byA, UPDATE_STATE_FAILED,
         "signing keys of the factory data are unreadable"},
    };
    for (const auto &c : cases) {
        Restore();
        SetKeys(c.keys);
        EXPECT_EQ(Install(c.file), c.state) << c.what;
        EXPECT_TRUE(log_.Has(c.log)) << c.what;
        if (c.state == UPDATE_STATE_FINISHED) {
            ExpectInstalled(c.what);
        } else {
            ExpectUntouched(c.what);
        }
    }
}

// BUPF files carry the same trailer; the check does not depend on the
// format, only on the bytes before the trailer.
TEST(SignedStream, PackageFilesAndShortFiles) {
    const Bytes bupf = upgrade_file::Bupf({0xA31C}, {{8, Pattern(3000, 4), "/usr/etc/x.cfg"}});
    const Bytes good = Signed(bupf, kKeyA);
    Bytes payloadFlipped = good;
    payloadFlipped[bupf.size() - 100] ^= 0x80;
    Bytes magicOnly(UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC + UPDATE_SIGN_MAGIC_SIZE);
    UpdateSignKeys keys;
    ASSERT_EQ(updateSign_ParseKeys(kHexA.data(), 64, &keys), UPDATE_SIGN_KEYS_OK);
    struct {
        const char *what;
        Bytes file;
        UpdateSignResult result;
    } cases[] = {
        {"signed", good, UPDATE_SIGN_VERIFIED},
        {"a payload byte", payloadFlipped, UPDATE_SIGN_BAD_SIGNATURE},
        {"unsigned", bupf, UPDATE_SIGN_UNSIGNED},
        {"shorter than a trailer", Bytes(40, 'x'), UPDATE_SIGN_UNSIGNED},
        {"only the magic", magicOnly, UPDATE_SIGN_TRUNCATED},
        {"a trailer and nothing before it", Signed(Bytes{}, kKeyA), UPDATE_SIGN_VERIFIED},
    };
    for (const auto &c : cases) {
        FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fwrite(c.file.data(), 1, c.file.size(), file);
        EXPECT_EQ(updateSign_VerifyStream(file, keys), c.result) << c.what;
        EXPECT_EQ(std::ftell(file), 0) << c.what;  // where the installers start
        UpdateSignKeys none;
        EXPECT_EQ(updateSign_VerifyStream(file, none), UPDATE_SIGN_NOT_CONFIGURED) << c.what;
        std::fclose(file);
    }
}

}  // namespace
