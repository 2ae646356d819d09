// Signing a file whose last payload is itself a signed file: its tail is
// shaped like a trailer but signs less than the file, so it is payload,
// kept whole, and the file's own trailer goes after it. And inspect with a
// key: a signature that does not verify is a refusal, said as such.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tidectl/commands/commands.h"
#include "tidectl/upgrade_file/check.h"
#include "tidectl/upgrade_file/sign.h"
#include "upgrade/sign_helper.h"
#include "upgrade/upgrade_file_builder.h"

namespace tidectl {
namespace {

using upgrade_file::Bytes;

std::string Write(const std::string &name, const Bytes &bytes) {
    const std::string path = ::testing::TempDir() + "/sign_test." + std::to_string(::getpid()) + "." + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

Bytes Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A key pair as keygen writes it: the private key loaded, the public one
// as the camera holds it.
struct Pair {
    SecretKey secret;
    UpdateSignKeys keys;
};

void MakePair(const std::string &base, Pair *pair) {
    std::string hex;
    std::string error;
    ::unlink((base + kSecretKeySuffix).c_str());
    ::unlink((base + kPublicKeySuffix).c_str());
    ASSERT_TRUE(SignKey_Generate(base, &hex, &error)) << error;
    ASSERT_TRUE(SignKey_LoadSecret(base + kSecretKeySuffix, &pair->secret, &error)) << error;
    ASSERT_TRUE(SignKey_LoadPublic(hex, &pair->keys, &error)) << error;
}

TEST(SignTest, LastPayloadThatIsASignedFileStaysWhole) {
    Pair pair;
    MakePair(::testing::TempDir() + "/sign_test." + std::to_string(::getpid()) + ".key", &pair);
    // The inner file is signed by another key; a whole number of KiB, so
    // that the raw image's part ends where the file ends.
    const Bytes inner =
        upgrade_file::Signed(upgrade_file::Pattern(3 * 1024 - UPDATE_SIGN_TRAILER_SIZE, 9), upgrade_file::MakeSignKey(3));
    ASSERT_EQ(inner.size() % 1024, 0u);
    struct Case {
        const char *name;
        Bytes file;
    } cases[] = {
        {"bupf", upgrade_file::Bupf({0xA31C}, {{4, upgrade_file::Pattern(2000, 1)}, {8, inner, "/usr/etc/fw.bin"}})},
        {"rpuf", upgrade_file::Rpuf({0xA31C}, {{128, 0, upgrade_file::Pattern(1024, 2)}, {4096, 0, inner}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, c.file);
        UpgradeFileReport report;
        std::string error;
        ASSERT_TRUE(UpgradeFile_Check(path.c_str(), &report, &error)) << error;
        ASSERT_TRUE(report.trailer.present);  // the payload's tail looks like a trailer

        ASSERT_TRUE(UpgradeFile_Sign(path, pair.secret, &error)) << error;
        Bytes signedBytes = Read(path);
        ASSERT_EQ(signedBytes.size(), c.file.size() + UPDATE_SIGN_TRAILER_SIZE);
        EXPECT_TRUE(std::equal(c.file.begin(), c.file.end(), signedBytes.begin()));
        EXPECT_TRUE(UpgradeFile_Check(path.c_str(), &report, &error)) << error;
        EXPECT_EQ(UpgradeFile_Verify(path, pair.keys), UPDATE_SIGN_VERIFIED);

        // Signed again, the file's own trailer is the one replaced.
        ASSERT_TRUE(UpgradeFile_Sign(path, pair.secret, &error)) << error;
        EXPECT_EQ(Read(path).size(), signedBytes.size());
        EXPECT_EQ(UpgradeFile_Verify(path, pair.keys), UPDATE_SIGN_VERIFIED);
        ::unlink(path.c_str());
    }
}

// Runs tidectl inspect; its standard output and exit status.
int Inspect(std::vector<std::string> words, std::string *out) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    Args args;
    std::string error;
    EXPECT_TRUE(args.Parse(*kInspectCommand.spec, static_cast<int>(argv.size()), argv.data(), &error)) << error;
    ::testing::internal::CaptureStdout();
    const int status = kInspectCommand.run(args);
    *out = ::testing::internal::GetCapturedStdout();
    return status;
}

TEST(SignTest, InspectWithAKeyTheFileFailsSaysTheCameraWouldRefuseIt) {
    const upgrade_file::SignKey mine = upgrade_file::MakeSignKey(5);
    const upgrade_file::SignKey other = upgrade_file::MakeSignKey(6);
    const Bytes plain = upgrade_file::Bupf({0xA31C}, {{4, upgrade_file::Pattern(3000, 1)}});
    const std::string path = Write("inspect.bupf", upgrade_file::Signed(plain, mine));
    struct Case {
        std::string key;
        int status;
        const char *result;
    } cases[] = {
        {upgrade_file::KeyHex(mine), kExitOk, "result:    the camera would install this file"},
        {upgrade_file::KeyHex(other), kExitFailed,
         "result:    refused: a camera with this key would refuse it: the file is signed by an unknown key"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(Inspect({path, "--pubkey", c.key}, &out), c.status) << out;
        EXPECT_NE(out.find(c.result), std::string::npos) << out;
        EXPECT_EQ(Inspect({path, "--pubkey", c.key, "--json"}, &out), c.status) << out;
        EXPECT_NE(out.find(c.status == kExitOk ? "\"installable\":\ttrue" : "\"installable\":\tfalse"), std::string::npos)
            << out;
    }
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace tidectl
