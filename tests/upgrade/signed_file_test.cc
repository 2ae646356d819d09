// Signed upgrade files: the key list of the factory data, and the whole
// task (signature check, format check, RPUF installer) against the
// simulated flash chip, whose partitions must stay untouched by every
// file the camera refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/wait_until.h"
#include "device/device_recorder.h"
#include "platform/factory_file.h"
#include "upgrade/log_lines.h"
#include "upgrade/manifest_guard.h"
#include "upgrade/manifest_helper.h"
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
using upgrade_file::WithManifest;

constexpr uint32_t K = 1024;
constexpr const char *kRunning = "2.4.1";
constexpr const char *kNewer = "2.6.0";

const SignKey kKeyA = MakeSignKey(1);
const SignKey kKeyB = MakeSignKey(77);
const std::string kHexA = upgrade_file::KeyHex(kKeyA);
const std::string kHexB = upgrade_file::KeyHex(kKeyB);

// Calls updateSign_ParseKeys directly on key-line text. Hex case does not matter, and a comma with
// spaces around it separates keys. Text of only blanks and separators gives NONE. Any malformed
// key anywhere in the line makes the whole line BAD; the good keys before it are not kept.
TEST(SignKeys, FactoryValueTable) {
    // kHexA with every digit in upper case, so the table shows that the parser accepts both cases
    // of hex digits.
    const std::string upper = [] {
        std::string s = kHexA;
        for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    // UPDATE_SIGN_MAX_KEYS + 1 copies of kHexA, each followed by a comma. This is one key more
    // than the limit, and the whole line must be refused.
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
    // The parsed count is checked only when the parse succeeds; on a failure nothing in keys is
    // asserted.
    for (const auto &c : cases) {
        UpdateSignKeys keys;
        EXPECT_EQ(updateSign_ParseKeys(c.text.data(), static_cast<int>(c.text.size()), &keys), c.result) << c.text;
        if (c.result == UPDATE_SIGN_KEYS_OK) {
            EXPECT_EQ(keys.count, c.count) << c.text;
        }
    }
    // The length is passed as 64 because the parser takes a pointer and a length, not a terminated
    // string. The memcmp then shows that the hex text decodes to kKeyA's public key bytes in
    // order.
    UpdateSignKeys keys;
    ASSERT_EQ(updateSign_ParseKeys(kHexA.data(), 64, &keys), UPDATE_SIGN_KEYS_OK);
    EXPECT_EQ(0, std::memcmp(keys.keys[0], kKeyA.publicKey, UPDATE_SIGN_PUBLIC_KEY_SIZE));
}

// mtd0 boot (NOR, 128 KiB) | mtd1 kernel (NOR, 256 KiB); the RPUF file
// writes a pattern over the start of the kernel.
class SignedInstall : public ::testing::Test {
  protected:
    // Both partitions are NOR with 64 KiB erase blocks. Create writes erased images, and each is
    // then overwritten with its own pattern (10 for mtd0, 11 for mtd1). A write anywhere therefore
    // shows up when the image is compared with before_.
    void SetUp() override {
        flash_.Nor(0, "boot", 128 * K, 64 * K);
        flash_.Nor(1, "kernel", 256 * K, 64 * K);
        flash_.Create();
        for (int n = 0; n < 2; ++n) {
            before_[n] = Pattern(flash_.Image(n).size(), 10 + n);
            flash_.SetImage(n, before_[n]);
        }
        // Reset here, in Restore and in TearDown, so every install starts from the same state.
        rpuf_ForgetMtdTable();
        // part_ is 64 KiB, one erase block of the kernel partition. The RPUF part goes to linear
        // 128 KiB, the first byte after the 128 KiB boot partition, which is the start of the
        // kernel; the BUPF part names the kernel partition instead.
        part_ = Pattern(64 * K, 3);
        rpufBare_ = upgrade_file::Rpuf({0xA31C}, {{128, 64, part_}});
        bupfBare_ = upgrade_file::Bupf({0xA31C}, {{20, part_, "kernel"}});
        // The manifest names kNewer, with no minimum, no downgrade allowed, and board 0xA31C, the
        // BoardNumber that SetKeys writes into factory.ini.
        rpuf_ = WithManifest(rpufBare_, {kNewer, "", false, {0xA31C}});
        bupf_ = WithManifest(bupfBare_, {kNewer, "", false, {0xA31C}});
        // The running version is 2.4.1, so a manifest naming 2.6.0 is an upgrade and passes the
        // version guard.
        updateManifest_SetRunning(kRunning);
    }
    void TearDown() override { rpuf_ForgetMtdTable(); }

    // Rewrites factory.ini with the board number and then keysLine. An empty string leaves the
    // file with no key line at all.
    void SetKeys(const std::string &keysLine) {
        std::ofstream(flash_.Root() + "/factory.ini") << "BoardNumber=0xA31C\n" << keysLine;
    }
    // Restore does not touch factory.ini, so callers set the keys themselves. Clearing the log
    // makes log_.Has find only the lines of the current case.
    void Restore() {
        for (int n = 0; n < 2; ++n) flash_.SetImage(n, before_[n]);
        rpuf_ForgetMtdTable();
        log_.Clear();
    }
    // Runs the whole task on the file; the public state it ended in.
    int Install(const Bytes &file) {
        // The file is truncated on each write, so a short case never keeps bytes from a longer
        // file written before it.
        const std::string path = flash_.Root() + "/update.bin";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
        const int handle = UpdateServer_Upgrade(0, path.c_str(), 1);
        if (handle < 0) return -1;
        int state = UPDATE_STATE_UPDATING;
        // Polls until the task leaves UPDATING. state is captured by reference, so the value that
        // ended the wait is the one returned.
        test_wait::WaitUntil([&] {
            state = UpdateServer_GetUpgradeState(handle);
            return state != UPDATE_STATE_UPDATING;
        });
        UpdateServer_CloseUpgradeHandle(handle);
        return state;
    }
    void ExpectUntouched(const std::string &what) {
        for (int n = 0; n < 2; ++n) EXPECT_EQ(flash_.Image(n), before_[n]) << what << ": mtd" << n;
    }
    // Both formats write the part at the start of the kernel partition.
    void ExpectInstalled(const std::string &what) {
        // Only the first part_.size() bytes of the kernel are compared; the rest of the partition
        // is not asserted. The boot partition must be byte-equal to its starting image.
        const Bytes kernel = flash_.Image(1);
        ASSERT_GE(kernel.size(), part_.size()) << what;
        EXPECT_TRUE(std::equal(part_.begin(), part_.end(), kernel.begin())) << what;
        EXPECT_EQ(flash_.Image(0), before_[0]) << what;
    }

    // flash_ is declared first, so it is constructed first and TIDE_SIM_ROOT already points at the
    // scratch directory when device_ and log_ are built. It is also destroyed last, removing the
    // directory.
    SimFlashFixture flash_;
    DeviceRecorder device_;
    LogLines log_{"signed_file_test"};
    // Keyed by mtd number 0 and 1, holding the pattern each image held before the install.
    std::map<int, Bytes> before_;
    Bytes part_;
    Bytes rpufBare_;  // without a manifest
    Bytes bupfBare_;
    Bytes rpuf_;  // with a manifest naming kNewer
    Bytes bupf_;
};

// Every tampered variant of a file signed by kKeyA must end FAILED, log its own refusal reason,
// and leave both partitions as they were. The untampered file must then install.
TEST_F(SignedInstall, EveryTamperedFileIsRefusedWithItsReasonAndNothingWritten) {
    SetKeys("UpgradeKeys=" + kHexA + "\n");
    const Bytes good = Signed(rpuf_, kKeyA);
    // Signed appends the trailer after the unsigned bytes, so rpuf_.size() is the offset where the
    // trailer starts in good. Each trailer field is reached as trailer plus that field's offset.
    const size_t trailer = rpuf_.size();
    // Returns a copy of good with the lowest bit of one byte inverted.
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    // Another image of the same length, and one a KiB longer, signed too.
    const upgrade_file::ManifestFields manifest{kNewer, "", false, {0xA31C}};
    // sameLength differs from rpuf_ only in its part's pattern, so its trailer carries a known key
    // and the right length but a signature over other bytes. longer has a 65 KiB part, so its
    // trailer's length field disagrees with rpuf_.
    const Bytes sameLength =
        Signed(WithManifest(upgrade_file::Rpuf({0xA31C}, {{128, 64, Pattern(64 * K, 9)}}), manifest), kKeyA);
    const Bytes longer =
        Signed(WithManifest(upgrade_file::Rpuf({0xA31C}, {{128, 64, Pattern(65 * K, 9)}}), manifest), kKeyA);
    // rpuf_ followed by the last UPDATE_SIGN_TRAILER_SIZE bytes of another signed file, grafting
    // that file's trailer onto this one.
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
        {"a byte of the manifest", flipped(trailer - UPDATE_MANIFEST_SIZE + UPDATE_MANIFEST_VERSION_TEXT_OFFSET + 2),
         "the signature does not match the file"},
        {"an empty file", Bytes{}, "the file is not signed"},
    };
    // A byte appended after the trailer is read as "not signed", because the trailer is looked for
    // at the end of the file and one extra byte moves it off that place. The manifest case flips a
    // byte at trailer - UPDATE_MANIFEST_SIZE + offset, since the manifest sits just before the
    // trailer.
    for (const auto &c : cases) {
        Restore();
        EXPECT_EQ(Install(c.file), UPDATE_STATE_FAILED) << c.what;
        EXPECT_TRUE(log_.Has(std::string("Upgrade file refused: ") + c.reason)) << c.what;
        ExpectUntouched(c.what);
    }
    // Installing the untampered file last shows that the refusals above came from the tampering
    // and not from the setup.
    Restore();
    EXPECT_EQ(Install(good), UPDATE_STATE_FINISHED);
    EXPECT_TRUE(log_.Has("Upgrade file signature verified"));
    ExpectInstalled("the signed file");
}

// With no key line, any file installs, signed or not, and is logged as not verified. With a key
// configured, only a file signed by a listed key installs. A damaged key line refuses the file.
TEST_F(SignedInstall, KeysDecideWhatInstalls) {
    const Bytes byA = Signed(rpuf_, kKeyA);
    const Bytes byB = Signed(rpuf_, kKeyB);
    const Bytes bupfByA = Signed(bupf_, kKeyA);
    Bytes bupfAltered = bupfByA;
    // bupfBare_.size() - 1 is the payload's last byte even in the signed file, because the
    // manifest and trailer follow the bare file.
    bupfAltered[bupfBare_.size() - 1] ^= 0x10;  // the payload's last byte
    struct {
        const char *what;
        std::string keys;
        // A reference is enough because every file named in the table is a local that outlives the
        // loop.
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
    // "UpgradeKeys=" with an empty value counts as no key: the byB case installs unverified even
    // though kKeyB is listed nowhere.
    for (const auto &c : cases) {
        Restore();
        // SetKeys runs after Restore on every pass because Restore leaves factory.ini as the
        // previous case wrote it.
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

// The signed manifest against the running firmware (2.4.1), on a camera
// that requires signatures; a camera without keys installs as it always
// did, whatever a manifest says, reading the file as if it had none.
TEST_F(SignedInstall, VersionGuardTable) {
    const std::string keyed = "UpgradeKeys=" + kHexA + "\n";
    // Builds a file from the bare RPUF or BUPF image plus a manifest of the given fields: version,
    // minimum, downgrade allowed.
    auto rpuf = [&](upgrade_file::ManifestFields f) { return WithManifest(rpufBare_, f); };
    auto bupf = [&](upgrade_file::ManifestFields f) { return WithManifest(bupfBare_, f); };
    // The guard's log texts are used as the expected log substrings, so the table follows the
    // wording of the upgrade code.
    const char *older = UPDATE_GUARD_DOWNGRADE;
    // Sets the manifest's format byte to 9. The manifest starts right after the bare file, so its
    // offset is rpufBare_.size() plus the field's offset.
    Bytes unknownFormat = rpuf({kNewer});
    unknownFormat[rpufBare_.size() + UPDATE_MANIFEST_FORMAT_OFFSET] = 9;
    struct {
        const char *what;
        std::string keys;
        std::string running;
        Bytes file;
        // When true, the loop signs the file with kKeyA before installing it.
        bool sign;
        int state;
        const char *log;
    } cases[] = {
        {"newer, signed", keyed, kRunning, rpuf({kNewer}), true, UPDATE_STATE_FINISHED, "signature verified"},
        {"newer package, signed", keyed, kRunning, bupf({kNewer}), true, UPDATE_STATE_FINISHED, "signature verified"},
        {"the same version, signed", keyed, kRunning, rpuf({kRunning}), true, UPDATE_STATE_FINISHED,
         "signature verified"},
        {"older, signed", keyed, kRunning, rpuf({"2.3.9"}), true, UPDATE_STATE_FAILED, older},
        {"older package, signed", keyed, kRunning, bupf({"2.4"}), true, UPDATE_STATE_FAILED, older},
        {"older, signed, downgrade allowed", keyed, kRunning, rpuf({"2.3.9", "", true}), true, UPDATE_STATE_FINISHED,
         "signature verified"},
        {"running below the minimum", keyed, kRunning, rpuf({kNewer, "2.4.2"}), true, UPDATE_STATE_FAILED,
         UPDATE_GUARD_BELOW_MINIMUM},
        {"running at the minimum", keyed, kRunning, bupf({kNewer, "2.4.1"}), true, UPDATE_STATE_FINISHED,
         "signature verified"},
        // A downgrade allowed does not lift the minimum.
        {"older, allowed, below its minimum", keyed, kRunning, rpuf({"2.3.0", "2.5", true}), true,
         UPDATE_STATE_FAILED, UPDATE_GUARD_BELOW_MINIMUM},
        // Files signed before manifests existed would bring any old
        // firmware back: a signed file must say what it is.
        {"signed without a manifest", keyed, kRunning, rpufBare_, true, UPDATE_STATE_FAILED,
         UPDATE_GUARD_NO_MANIFEST},
        {"signed, manifest of an unknown format", keyed, kRunning, unknownFormat, true, UPDATE_STATE_FAILED,
         UPDATE_GUARD_BAD_MANIFEST},
        {"running version unknown", keyed, "", rpuf({kNewer}), true, UPDATE_STATE_FAILED,
         UPDATE_GUARD_NO_RUNNING},
        {"running version with a suffix", keyed, "2.4.1-rc3", rpuf({kNewer}), true, UPDATE_STATE_FINISHED,
         "signature verified"},
        {"no key, unsigned, older", "", kRunning, rpuf({"2.0.0"}), false, UPDATE_STATE_FINISHED,
         "not verified: no signing key configured"},
        {"no key, unsigned package below its minimum", "", kRunning, bupf({kNewer, "9.0"}), false,
         UPDATE_STATE_FINISHED, "not verified: no signing key configured"},
        {"no key, signed, older", "", kRunning, rpuf({"2.0.0"}), true, UPDATE_STATE_FINISHED, "not verified"},
    };
    // Worked comparisons from the table: "2.4" against 2.4.1 counts as older, so a missing
    // component ranks lower. A minimum of 2.4.1 equal to the running version passes, while 2.4.2
    // fails. A running "2.4.1-rc3" still installs 2.6.0. An empty running string is reported as an
    // unknown running version.
    for (const auto &c : cases) {
        Restore();
        SetKeys(c.keys);
        // Set per case, because the running version is part of what the guard compares; the empty
        // string is the unknown case.
        updateManifest_SetRunning(c.running.c_str());
        EXPECT_EQ(Install(c.sign ? Signed(c.file, kKeyA) : c.file), c.state) << c.what;
        EXPECT_TRUE(log_.Has(c.log)) << c.what;
        if (c.state == UPDATE_STATE_FINISHED) {
            ExpectInstalled(c.what);
        } else {
            // Every guard failure also carries the common refusal prefix, the same one the
            // signature check uses.
            EXPECT_TRUE(log_.Has("Upgrade file refused: ")) << c.what;
            ExpectUntouched(c.what);
        }
    }
}

// A manifest rides after the last byte the headers point at: the
// installers, which know nothing of it, write exactly what they write for
// the file without it, signed (with the guard passing it) or not.
TEST_F(SignedInstall, AManifestIsPassedOverByTheInstallers) {
    struct {
        const char *what;
        const Bytes &bare;
        const Bytes &withManifest;
    } formats[] = {{"RPUF", rpufBare_, rpuf_}, {"BUPF", bupfBare_, bupf_}};
    for (const auto &f : formats) {
        // The installers' own work, without a signature check.
        SetKeys("");
        Restore();
        ASSERT_EQ(Install(f.bare), UPDATE_STATE_FINISHED) << f.what;
        const Bytes mtd0 = flash_.Image(0);
        const Bytes mtd1 = flash_.Image(1);
        // The manifest file is installed first unsigned with no key, then signed with kKeyA
        // configured. Both times the partitions must match the reference byte for byte, so neither
        // the manifest nor the trailer reaches the flash.
        for (const std::string &keys : {std::string(), "UpgradeKeys=" + kHexA + "\n"}) {
            SetKeys(keys);
            Restore();
            EXPECT_EQ(Install(keys.empty() ? f.withManifest : Signed(f.withManifest, kKeyA)), UPDATE_STATE_FINISHED)
                << f.what << " " << keys;
            EXPECT_EQ(flash_.Image(0), mtd0) << f.what;
            EXPECT_EQ(flash_.Image(1), mtd1) << f.what;
        }
    }
}

// Only factory data read whole without a key line leaves the check off:
// data that cannot be opened or read whole, a key line past the file's
// limit, or a value with a NUL in it refuses even a well-signed file.
TEST_F(SignedInstall, FactoryDataNotReadWholeRefusesEveryFile) {
    const std::string factory = flash_.Root() + "/factory.ini";
    const std::string keyLine = "UpgradeKeys=" + kHexA + "\n";
    // A comment line of n bytes.
    const auto filler = [](size_t n) { return "#" + std::string(n - 2, 'c') + "\n"; };
    // filler(limit) + keyLine puts the key line entirely past the limit. filler(limit -
    // keyLine.size()) + keyLine is exactly limit bytes, with the key line ending on the last one.
    const size_t limit = PLATFORM_FACTORY_FILE_MAX;
    // A BUPF signed by kKeyA, which installs both when the check is off and when kKeyA is
    // configured. Only the factory data decides each case.
    const Bytes signedFile = Signed(bupf_, kKeyA);
    struct {
        const char *what;
        std::optional<std::string> text;  // none: no factory file at all
        int state;
        const char *log;
    } cases[] = {
        {"no factory file", std::nullopt, UPDATE_STATE_FAILED, "signing keys of the factory data are unreadable"},
        {"key line past the limit", filler(limit) + keyLine, UPDATE_STATE_FAILED,
         "signing keys of the factory data are unreadable"},
        {"NUL in the value", "UpgradeKeys=" + kHexA.substr(0, 10) + std::string(1, '\0') + kHexA.substr(10) + "\n",
         UPDATE_STATE_FAILED, "signing keys of the factory data are unreadable"},
        // The limit itself still reads whole.
        {"no key line, at the limit", filler(limit), UPDATE_STATE_FINISHED, "not verified: no signing key configured"},
        {"key line ending at the limit", filler(limit - keyLine.size()) + keyLine, UPDATE_STATE_FINISHED,
         "signature verified"},
    };
    for (const auto &c : cases) {
        Restore();
        ::unlink(factory.c_str());
        // Removing the file first gives the nullopt case no factory data at all. Binary mode
        // writes the NUL byte as it is.
        if (c.text) std::ofstream(factory, std::ios::binary) << *c.text;
        EXPECT_EQ(Install(signedFile), c.state) << c.what;
        EXPECT_TRUE(log_.Has(c.log)) << c.what;
        if (c.state == UPDATE_STATE_FINISHED) {
            ExpectInstalled(c.what);
        } else {
            ExpectUntouched(c.what);
        }
    }
    // A factory file that cannot be read at all (a directory in its place).
    Restore();
    ::unlink(factory.c_str());
    // A directory stands at the factory file's path, so the file exists but cannot be read as
    // data.
    ASSERT_EQ(::mkdir(factory.c_str(), 0700), 0);
    EXPECT_EQ(Install(signedFile), UPDATE_STATE_FAILED);
    EXPECT_TRUE(log_.Has("signing keys of the factory data are unreadable"));
    ExpectUntouched("factory data unreadable");
    ::rmdir(factory.c_str());
}

// BUPF files carry the same trailer; the check does not depend on the
// format, only on the bytes before the trailer.
TEST(SignedStream, PackageFilesAndShortFiles) {
    // A small package whose payload is 3000 bytes of pattern 4, named by a path.
    const Bytes bupf = upgrade_file::Bupf({0xA31C}, {{8, Pattern(3000, 4), "/usr/etc/x.cfg"}});
    const Bytes good = Signed(bupf, kKeyA);
    Bytes payloadFlipped = good;
    // bupf.size() - 100 lies inside the payload, 100 bytes before the trailer starts in good.
    payloadFlipped[bupf.size() - 100] ^= 0x80;
    // Only the magic bytes: this reports TRUNCATED, while 40 bytes with no magic report UNSIGNED.
    // The presence of the magic is what tells the two apart.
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
        // After fwrite the position is at the end of the file. The ftell check therefore shows
        // that updateSign_VerifyStream leaves the stream at 0 itself, where the installers start
        // reading.
        FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::fwrite(c.file.data(), 1, c.file.size(), file);
        EXPECT_EQ(updateSign_VerifyStream(file, keys), c.result) << c.what;
        EXPECT_EQ(std::ftell(file), 0) << c.what;  // where the installers start
        UpdateSignKeys none;
        // The same stream checked with an empty key set gives NOT_CONFIGURED whatever its bytes.
        EXPECT_EQ(updateSign_VerifyStream(file, none), UPDATE_SIGN_NOT_CONFIGURED) << c.what;
        std::fclose(file);
    }
}

}  // namespace
