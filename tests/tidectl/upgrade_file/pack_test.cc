// Packing and signing upgrade files: descriptions the camera would refuse
// are refused by line, packed files are byte for byte the layout the
// installers' tests use, and a signature verifies only over the file and
// key it was made with.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tidectl/commands/commands.h"
#include "tidectl/upgrade_file/check.h"
#include "tidectl/upgrade_file/pack.h"
#include "tidectl/upgrade_file/pack_description.h"
#include "tidectl/upgrade_file/sign.h"
#include "upgrade/bupf_format.h"
#include "upgrade/manifest_format.h"
#include "upgrade/upgrade_file_builder.h"

namespace tidectl {
namespace {

using upgrade_file::Bytes;

// Each test gets a fresh directory under gtest's temporary directory, named with the process id.
// TearDown deletes it with everything written there, key files included.
class PackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "/pack_test." + std::to_string(::getpid());
        ::mkdir(dir_.c_str(), 0700);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Description texts name data files relative to this directory, so tests pass bare names such
    // as "a.img" and use Path only where the full name is compared or passed on.
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // Returns the full path, so a call can go straight into a function that takes a file name.
    std::string Write(const std::string &name, const Bytes &bytes) const {
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }
    // Reads the whole file as bytes. A file that cannot be opened gives an empty result rather
    // than an error, because the stream's iterator starts at its end.
    static Bytes Read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Packing only runs when parsing succeeds. On a parse failure the error holds the
    // description's messages alone and no output is attempted.
    bool Pack(UpgradeFormat format, const std::string &text, const std::string &out,
              std::string *error) {
        PackDescription d;
        return PackDescription_Parse(format, text, dir_, &d, error) &&
               UpgradeFile_Pack(d, out, error);
    }

    std::string dir_;
};

// Each text breaks one rule the parser enforces, and each expected message is a substring of the
// error. Other complaints about the same text may appear beside it without failing the case.
TEST_F(PackTest, DescriptionsTheCameraWouldRefuse) {
    std::string parts;
    for (int i = 0; i < 30; ++i) parts += "part " + std::to_string(i) + "K a\n";
    std::string packages;
    for (int i = 0; i < 33; ++i) packages += "mtd 4 a\n";
    std::string rpufBoards;
    for (int i = 1; i <= 17; ++i) rpufBoards += "board " + std::to_string(i) + "\n";
    struct Case {
        UpgradeFormat format;
        std::string text;
        const char *says;
    } cases[] = {
        {UpgradeFormat::kRpuf, "board 1\n" + parts, "line 31: more than 29 parts"},
        {UpgradeFormat::kRpuf, rpufBoards + "part 0 a\n", "line 17: more than 16 boards"},
        {UpgradeFormat::kRpuf, "board 0x10000\npart 0 a\n",
         "line 1: an RPUF board identifier is 1 to 0xffff"},
        {UpgradeFormat::kRpuf, "board 1\npart 1000 a\n",
         "line 2: address 1000 is not a whole number of KiB"},
        {UpgradeFormat::kRpuf, "board 1\npart 4K a erase=1x\n", "erase size '1x' is not a number"},
        {UpgradeFormat::kRpuf, "board 1\nmtd 4 a\n", "'mtd' is no item of an RPUF description"},
        {UpgradeFormat::kRpuf, "board 1\n", "no part"},
        {UpgradeFormat::kRpuf, "board 1\npart 60K a\n",
         "line 2: the part starts inside the boot loader's first erase block (the first 64 KiB)"},
        {UpgradeFormat::kRpuf, "board 1\nerase 64K 64K\nflash 16M boot=128K\n",
         "line 2: the part starts inside the boot loader's first erase block (the first 128 KiB)"},
        {UpgradeFormat::kRpuf, "board 1\nflash 0\n", "line 2: a flash of 0 bytes holds nothing"},
        {UpgradeFormat::kRpuf, "board 1\nflash 16M\nflash 8M\n", "line 3: 'flash' is given twice"},
        {UpgradeFormat::kBupf, "board 1\nflash 16M\n", "'flash' is no item"},
        {UpgradeFormat::kBupf, "mtd 4 a\n", "no board"},
        {UpgradeFormat::kBupf, "board 1\n" + packages, "line 34: more than 32 packages"},
        {UpgradeFormat::kBupf, "board 1\npartition factory a\n",
         "line 2: the factory partition is never written"},
        {UpgradeFormat::kBupf, "board 1\npartition FACTORY a\n",
         "factory partition is never written"},
        {UpgradeFormat::kBupf, "board 1\npartition " + std::string(64, 'p') + " a\n",
         "longer than 63 bytes"},
        {UpgradeFormat::kBupf, "board 1\nfile etc/x a\n", "'etc/x' is not absolute"},
        {UpgradeFormat::kBupf, "board 1\nmtd 6 a\n", "mtd0 to mtd5 only"},
        {UpgradeFormat::kBupf, "board 1\nmtd -1 a\n", "'-1' is not a number"},
        {UpgradeFormat::kBupf, "board 1\narchive a b\n", "'archive' takes 1 word"},
    };
    // Every case must be refused, and the error must contain that case's message.
    for (const Case &c : cases) {
        // The first 60 characters are enough to tell the generated long texts apart in a failure
        // report.
        SCOPED_TRACE(c.text.substr(0, 60));
        PackDescription d;
        std::string error;
        EXPECT_FALSE(PackDescription_Parse(c.format, c.text, dir_, &d, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// A description with several faults: every one is told, by line, with the
// word meant where one was misspelt, and nothing else.
TEST_F(PackTest, EveryErrorOfADescriptionAtOnceWithASuggestion) {
    // Unlike the test above, these cases pin the whole error. Each entry of says is the prefix of
    // one error line, there are as many lines as entries, and they come in order. A missing board
    // is reported last and without a line number.
    struct Case {
        UpgradeFormat format;
        std::string text;
        std::vector<std::string> says;  // one per error, in order
    } cases[] = {
        {UpgradeFormat::kBupf, "board 1\npartiton app a\nmtd 9 a\narchve a\n",
         {"line 2: 'partiton' is no item of a BUPF description; did you mean 'partition'?",
          "line 3: the camera writes partitions mtd0 to mtd5 only",
          "line 4: 'archve' is no item of a BUPF description; did you mean 'archive'?"}},
        {UpgradeFormat::kRpuf, "prat app a\nmtd 3 a\nxyzzy\n",
         {"line 1: 'prat' is no item of an RPUF description; did you mean 'part'?",
          "line 2: 'mtd' is no item of an RPUF description (it is an item of a BUPF description)",
          "line 3: 'xyzzy' is no item of an RPUF description", "no board"}},
        {UpgradeFormat::kRpuf, "board 1\npart ap a\npart flash a\npart app a eras=8K\nflash 16M bot=128K\n",
         {"line 2: the camera has no partition 'ap'; did you mean 'app'?",
          "line 3: the camera has no partition 'flash' (boot, kernel, rootfs, app, config, factory)",
          "line 4: 'eras=8K' is not erase=SIZE; did you mean 'erase'?",
          "line 5: 'bot=128K' is not boot=SIZE; did you mean 'boot'?"}},
        {UpgradeFormat::kRpuf, "board 1\npart factory a\nlayout boot=64K app\npart APP a\n",
         {"line 2: the factory partition is never written", "line 3: 'app' is not NAME=SIZE"}},
        {UpgradeFormat::kRpuf, "board 1\nlayout boot=32K app=1M\npart boot a\n",
         {"line 3: the part starts inside the boot loader's first erase block"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        PackDescription d;
        std::string error;
        EXPECT_FALSE(PackDescription_Parse(c.format, c.text, dir_, &d, &error));
        std::vector<std::string> lines;
        std::istringstream in(error);
        // Splits the error into its lines, one message per line.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // An equal count shows that nothing beyond the expected messages was reported.
        ASSERT_EQ(lines.size(), c.says.size()) << error;
        // rfind at position 0 only matches at the start, so this is a prefix test; the rest of
        // each line may carry more detail.
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.says[i], 0), 0u) << lines[i];
    }
}

// A part given by partition name lands where its address would, in the
// camera's layout or the description's own, and must fit its partition.
TEST_F(PackTest, RpufPartsByPartitionName) {
    using upgrade_file::Pattern;
    // 3000 bytes, which the packer pads to 3 KiB.
    Write("a.img", Pattern(3000, 1));
    std::string error;
    const std::string byName = Path("name.rpuf");
    const std::string byAddress = Path("address.rpuf");
    // The camera's own layout puts app at 6400K and rootfs at 2304K. The two texts must therefore
    // pack to identical bytes.
    ASSERT_TRUE(Pack(UpgradeFormat::kRpuf, "board 1\npart app a.img erase=256K\npart rootfs a.img\n", byName, &error))
        << error;
    ASSERT_TRUE(
        Pack(UpgradeFormat::kRpuf, "board 1\npart 6400K a.img erase=256K\npart 2304K a.img\n", byAddress, &error))
        << error;
    EXPECT_EQ(Read(byName), Read(byAddress));
    // With its own layout, app starts after boot and kernel: 64K + 1M = 1088K, the address the
    // next description gives directly.
    ASSERT_TRUE(Pack(UpgradeFormat::kRpuf, "board 1\nlayout boot=64K kernel=1M app=2M\npart app a.img\n", byName,
                     &error))
        << error;
    ASSERT_TRUE(Pack(UpgradeFormat::kRpuf, "board 1\npart 1088K a.img\n", byAddress, &error)) << error;
    EXPECT_EQ(Read(byName), Read(byAddress));
    // A 2 KiB app partition cannot take the 3 KiB padded image. The message names the part's line,
    // not the layout's.
    EXPECT_FALSE(Pack(UpgradeFormat::kRpuf, "board 1\nlayout boot=64K app=2K\npart app a.img\n", byName, &error));
    EXPECT_NE(error.find("line 3: the part (3 KiB) does not fit partition app (2 KiB)"), std::string::npos) << error;
}

// The command names the description in every message, and lists the data
// files it cannot read beside the description's other errors.
TEST_F(PackTest, CommandNamesTheDescriptionInEveryMessage) {
    const std::string description = Path("fw.pack");
    std::ofstream(description) << "board 1\npartition app missing.img\nfile /x also-missing\nmtd 9 a\n";
    const std::string out = Path("fw.bupf");
    // The first word is the command name. Parse is given the count and array from the second word
    // on, so it sees only the command's own arguments.
    std::vector<std::string> words{"pack", "bupf", description, "-o", out};
    std::vector<char *> argv;
    // The pointers point into words, which must outlive argv.
    for (std::string &w : words) argv.push_back(w.data());
    Args args;
    std::string error;
    ASSERT_TRUE(args.Parse(*kPackCommand.spec, static_cast<int>(argv.size()) - 1, argv.data() + 1, &error)) << error;
    ::testing::internal::CaptureStderr();
    // Faults in the description or its data files end the command with the usage exit status.
    EXPECT_EQ(kPackCommand.run(args), kExitUsage);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The stderr text is compared whole, so there is exactly one message per fault. Each starts
    // with the tool's name and the description's path, and missing data files are named by the
    // full path they were looked for under.
    EXPECT_EQ(said, "tidectl: " + description + ": line 2: " + Path("missing.img") + ": No such file or directory\n" +
                        "tidectl: " + description + ": line 3: " + Path("also-missing") +
                        ": No such file or directory\n" + "tidectl: " + description +
                        ": line 4: the camera writes partitions mtd0 to mtd5 only\n");
    // With any error, no output file is created.
    EXPECT_NE(::access(out.c_str(), F_OK), 0);
}

// The packed bytes must equal what the installers' test builder makes. In the builder's entries,
// addresses and erase sizes are in KiB: 128K becomes 128, 0x400000 becomes 4096, 8M becomes 8192.
TEST_F(PackTest, RpufIsTheInstallersLayout) {
    using upgrade_file::Pattern;
    Write("a.img", Pattern(3000, 1));
    Write("b.img", Pattern(2048, 2));
    std::string error;
    const std::string out = Path("fw.rpuf");
    // Both boards are kept in the order given, comment lines and trailing "#" comments are
    // dropped, and extra spaces are ignored.
    ASSERT_TRUE(
        Pack(UpgradeFormat::kRpuf,
             "# two parts and an erase\nboard 0xA31C\nboard 0x1234\n"
             "part 128K a.img erase=256K\npart 0x400000 b.img   # default erase\nerase 8M 64K\n",
             out, &error))
        << error;
    // The part without erase= gets an erase equal to its 2 KiB of data, and the erase line becomes
    // an entry with no data.
    const Bytes want = upgrade_file::Rpuf(
        {0xA31C, 0x1234},
        {{128, 256, Pattern(3000, 1)}, {4096, 2, Pattern(2048, 2)}, {8192, 64, {}}});
    EXPECT_EQ(Read(out), want);
}

// Parts that would write where nothing was erased, past the flash, or over
// each other: refused with the line, no file left behind.
TEST_F(PackTest, RpufPartsThatDoNotFitTheFlashAreRefused) {
    Write("a.img", upgrade_file::Pattern(3000, 1));  // 3 KiB once padded
    // An empty string matches any error via find, so succeeding cases pass the message check
    // trivially.
    struct Case {
        std::string text;
        const char *says;  // empty: packed
    } cases[] = {
        {"part 64K a.img erase=2K\n",
         "line 2: the data (3 KiB) is longer than the erase of 2 KiB: the rest would land on flash nobody erased"},
        {"part 64K a.img erase=0\n", ""},
        {"flash 128K\npart 64K a.img erase=128K\n", "line 3: the part ends at 192K, past the end of the flash (128K)"},
        {"flash 1M\nerase 960K 128K\n", "line 3: the part ends at 1088K"},
        {"flash 1M\npart 1021K a.img\n", ""},
        {"part 64K a.img erase=64K\nerase 128K 64K\n", ""},
        {"part 64K a.img erase=128K\npart 188K a.img\n", "line 3: the part shares flash with the one on line 2"},
        {"erase 1M 1M\npart 1536K a.img erase=0\n", "line 3: the part shares flash with the one on line 2"},
    };
    const std::string out = Path("fw.rpuf");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        ::unlink(out.c_str());
        const bool packed = Pack(UpgradeFormat::kRpuf, "board 1\n" + c.text, out, &error);
        EXPECT_EQ(packed, *c.says == '\0') << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // An output file exists exactly when packing succeeded.
        EXPECT_EQ(::access(out.c_str(), F_OK) == 0, packed);
    }
}

// The expected package list keeps the description's order, one entry per mtd, partition, file,
// archive and upflash line. upflash accepts an absolute path as given.
TEST_F(PackTest, BupfIsTheInstallersLayout) {
    using upgrade_file::Pattern;
    Write("a.img", Pattern(5000, 1));
    Write("b.img", Pattern(300, 2));
    Write("c.tgz", Pattern(700, 3));
    std::string error;
    const std::string out = Path("fw.bupf");
    ASSERT_TRUE(Pack(UpgradeFormat::kBupf,
                     "board 0xA31C\nboard 0xB000\nreset\nmtd 4 a.img\nmtd 0 b.img\nmtd 5 "
                     "b.img\npartition app a.img\n"
                     "file /usr/etc/x.conf b.img\narchive c.tgz\nupflash " +
                         Path("b.img") + "\n",
                     out, &error))
        << error;
    const Bytes want = upgrade_file::Bupf({0xA31C, 0xB000},
                                          {{4, Pattern(5000, 1)},
                                           {1, Pattern(300, 2)},
                                           {21, Pattern(300, 2), "", 6},
                                           {20, Pattern(5000, 1), "app"},
                                           {8, Pattern(300, 2), "/usr/etc/x.conf"},
                                           {9, Pattern(700, 3)},
                                           {22, Pattern(300, 2)}},
                                          true);
    EXPECT_EQ(Read(out), want);
}

// A description is refused when a data file is too big, missing or not a regular file. No output
// is created even when earlier lines were valid.
TEST_F(PackTest, DataTheCameraWouldRefuseLeavesNoOutput) {
    const std::string big = Path("big.img");
    { std::ofstream(big, std::ios::binary).put('x'); }
    // One byte past the payload limit is the smallest size that must be refused.
    ASSERT_EQ(::truncate(big.c_str(), off_t{BUPF_MAX_PAYLOAD} + 1), 0);  // sparse: nothing is read
    Write("a.img", upgrade_file::Pattern(10, 1));
    struct Case {
        std::string text;
        const char *says;
    } cases[] = {
        {"board 1\nmtd 4 big.img\n", "big.img is larger than the 512 MiB a package may carry"},
        {"board 1\nmtd 4 a.img\nmtd 3 missing.img\n", "line 3: "},
        {"board 1\nfile /x " + dir_ + "\n", "not a regular file"},
    };
    const std::string out = Path("refused.bupf");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(Pack(UpgradeFormat::kBupf, c.text, out, &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        // Checked after every refused case, not only the last.
        EXPECT_NE(::access(out.c_str(), F_OK), 0);
    }
    // Nor a temporary file beside it.
    DIR *dir = ::opendir(dir_.c_str());
    ASSERT_NE(dir, nullptr);
    // The prefix test catches any name that begins with the output's name, for example a partly
    // written copy under a longer name.
    while (const dirent *e = ::readdir(dir))
        EXPECT_NE(std::string(e->d_name).rfind("refused.bupf", 0), 0u) << e->d_name;
    ::closedir(dir);
}

// A private key file as keygen writes it.
std::string MakeKey(const std::string &base, UpdateSignKeys *publicKeys) {
    std::string hex;
    std::string error;
    // Generates a key pair as files: base plus the secret suffix and base plus the public suffix.
    // These are EXPECTs, so a failure still returns the path.
    EXPECT_TRUE(SignKey_Generate(base, &hex, &error)) << error;
    // Loads the public half as the camera would hold it, for verifying.
    EXPECT_TRUE(SignKey_LoadPublic(base + kPublicKeySuffix, publicKeys, &error)) << error;
    // The caller gets the path of the private key file.
    return base + kSecretKeySuffix;
}

TEST_F(PackTest, SignedFilesVerifyOnlyUnchangedAndWithTheirKey) {
    UpdateSignKeys mine;
    UpdateSignKeys other;
    SecretKey key;
    std::string error;
    const std::string keyFile = MakeKey(Path("mine"), &mine);
    // The second pair is used only for its public key, to verify with a key that did not sign.
    MakeKey(Path("other"), &other);
    struct stat st;
    ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
    // keygen writes the private key readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(SignKey_LoadSecret(keyFile, &key, &error)) << error;

    // A 70000-byte payload is large enough that the flipped byte at offset 60000 lies inside it.
    const Bytes plain = upgrade_file::Bupf({1}, {{4, upgrade_file::Pattern(70000, 1)}});
    const std::string file = Write("fw.bupf", plain);
    ASSERT_TRUE(UpgradeFile_Sign(file, key, &error)) << error;
    EXPECT_EQ(UpgradeFile_Verify(file, mine), UPDATE_SIGN_VERIFIED);
    // A key that did not sign is reported as unknown, not as a bad signature.
    EXPECT_EQ(UpgradeFile_Verify(file, other), UPDATE_SIGN_UNKNOWN_KEY);
    // Signing again replaces the trailer instead of signing the old one.
    ASSERT_TRUE(UpgradeFile_Sign(file, key, &error)) << error;
    const Bytes signedBytes = Read(file);
    // Exactly one trailer's worth of bytes is added, however often the file is signed.
    ASSERT_EQ(signedBytes.size(), plain.size() + UPDATE_SIGN_TRAILER_SIZE);
    EXPECT_EQ(UpgradeFile_Verify(file, mine), UPDATE_SIGN_VERIFIED);

    Bytes flipped = signedBytes;
    flipped[60000] ^= 1;  // in the payload: its digest is wrong too, but the signature goes first
    EXPECT_EQ(UpgradeFile_Verify(Write("flipped.bupf", flipped), mine), UPDATE_SIGN_BAD_SIGNATURE);
    Bytes cut = signedBytes;
    // Losing one byte of the trailer is reported as truncation.
    cut.pop_back();
    const std::string cutFile = Write("cut.bupf", cut);
    EXPECT_EQ(UpgradeFile_Verify(cutFile, mine), UPDATE_SIGN_TRUNCATED);
    // Signing a file with a cut-short trailer is refused rather than signing over the damaged
    // tail.
    EXPECT_FALSE(UpgradeFile_Sign(cutFile, key, &error));
    EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    EXPECT_EQ(UpgradeFile_Verify(Write("plain.bupf", plain), mine), UPDATE_SIGN_UNSIGNED);
}

// The manifest follows the file and precedes the trailer: inspect reads
// it back with and without a signature, the format's own reading stays
// that of the file without it, and the signature covers it.
TEST_F(PackTest, ManifestRoundTripsThroughPackInspectAndSign) {
    Write("app.img", upgrade_file::Pattern(5000, 3));
    const std::string text = "board 0xA31C\nboard 0xB200\npartition app app.img\n";
    PackDescription d;
    std::string error;
    ASSERT_TRUE(PackDescription_Parse(UpgradeFormat::kBupf, text, dir_, &d, &error)) << error;
    FirmwareManifest m;
    m.version = "2.6.0";
    m.minVersion = "2.4";
    m.build = 2311;
    m.buildDate = "2026-12-17";
    // The manifest's boards are copied from the parsed description, so they match the boards
    // packed.
    m.boards = d.boards;
    ASSERT_TRUE(UpgradeFile_Pack(d, Path("plain.bupf"), &error)) << error;
    ASSERT_TRUE(UpgradeFile_Pack(d, Path("fw.bupf"), &error, &m)) << error;
    const Bytes plain = Read(Path("plain.bupf"));
    const Bytes withManifest = Read(Path("fw.bupf"));
    // The manifest adds its record plus two 4-byte words, and nothing else.
    ASSERT_EQ(withManifest.size(), plain.size() + 2 * 4 + UPDATE_MANIFEST_SIZE);
    // The bytes of the file without a manifest come first, unchanged.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), withManifest.begin()));

    UpdateSignKeys keys;
    SecretKey key;
    // MakeKey returns the private key file's path, which is loaded straight away.
    ASSERT_TRUE(SignKey_LoadSecret(MakeKey(Path("k"), &keys), &key, &error)) << error;
    ASSERT_TRUE(UpgradeFile_Pack(d, Path("signed.bupf"), &error, &m)) << error;
    ASSERT_TRUE(UpgradeFile_Sign(Path("signed.bupf"), key, &error)) << error;
    EXPECT_EQ(UpgradeFile_Verify(Path("signed.bupf"), keys), UPDATE_SIGN_VERIFIED);
    Bytes altered = Read(Path("signed.bupf"));
    // Signing only appends, so the manifest still sits at the same offset from the end of the
    // unsigned file. Changing one byte of its version text must break the signature.
    altered[withManifest.size() - UPDATE_MANIFEST_SIZE + UPDATE_MANIFEST_VERSION_TEXT_OFFSET] = '3';
    EXPECT_EQ(UpgradeFile_Verify(Write("altered.bupf", altered), keys), UPDATE_SIGN_BAD_SIGNATURE);

    // The manifest reads back the same with and without the signature trailer after it.
    for (const char *name : {"fw.bupf", "signed.bupf"}) {
        UpgradeFileReport r;
        ASSERT_TRUE(UpgradeFile_Check(Path(name).c_str(), &r, &error)) << name << ": " << error;
        ASSERT_TRUE(r.manifest.ok) << name;
        EXPECT_EQ(r.manifest.fields.version, "2.6.0") << name;
        EXPECT_EQ(r.manifest.fields.minVersion, "2.4") << name;
        // The manifest set above never sets allowDowngrade, and it reads back false.
        EXPECT_FALSE(r.manifest.fields.allowDowngrade) << name;
        EXPECT_EQ(r.manifest.fields.boards, (std::vector<uint32_t>{0xA31C, 0xB200})) << name;
        EXPECT_EQ(UpgradeFile_VersionText(r), "2.6.0, build 2311 of 2026-12-17") << name;
        ASSERT_EQ(r.packages.size(), 1u) << name;
        // 5000 bytes is 4.88 KiB, shown rounded to one decimal.
        EXPECT_EQ(UpgradeFile_Describe(r.packages[0]), "partition app, 4.9 KiB") << name;
    }
    UpgradeFileReport r;
    ASSERT_TRUE(UpgradeFile_Check(Path("plain.bupf").c_str(), &r, &error)) << error;
    // Without a manifest, the version text is empty rather than a placeholder.
    EXPECT_FALSE(r.manifest.present);
    EXPECT_EQ(UpgradeFile_VersionText(r), "");

    // A damaged record is refused by the tool, as a camera with keys would.
    Bytes damaged = withManifest;
    // Writes a format value the tool does not know into the manifest record.
    damaged[damaged.size() - UPDATE_MANIFEST_SIZE + UPDATE_MANIFEST_FORMAT_OFFSET] = 7;
    EXPECT_FALSE(UpgradeFile_Check(Write("damaged.bupf", damaged).c_str(), &r, &error));
    EXPECT_NE(error.find("version manifest is a manifest format this tool does not know"), std::string::npos)
        << error;
}

TEST_F(PackTest, KeyFilesAreCheckedBeforeUse) {
    UpdateSignKeys keys;
    const std::string keyFile = MakeKey(Path("k"), &keys);
    SecretKey key;
    std::string error;
    std::string hex;
    // Generating with the base of an existing pair is refused instead of overwriting it.
    EXPECT_FALSE(SignKey_Generate(Path("k"), &hex, &error));
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    // A group-readable private key is refused.
    ASSERT_EQ(::chmod(keyFile.c_str(), 0640), 0);
    EXPECT_FALSE(SignKey_LoadSecret(keyFile, &key, &error));
    EXPECT_NE(error.find("may be read by others (mode 0640)"), std::string::npos) << error;
    // A public key, open to all as keygen writes it, is named as one.
    const std::string pub = Path("k") + kPublicKeySuffix;
    // A public key file is named as such, and its open mode draws no complaint.
    EXPECT_FALSE(SignKey_LoadSecret(pub, &key, &error));
    EXPECT_NE(error.find("is a public key"), std::string::npos) << error;
    EXPECT_EQ(error.find("mode"), std::string::npos) << error;
    std::ofstream(Path("junk.key")) << "not a key\n";
    // With owner-only mode, the refusal can only come from the file's content.
    ASSERT_EQ(::chmod(Path("junk.key").c_str(), 0600), 0);
    EXPECT_FALSE(SignKey_LoadSecret(Path("junk.key"), &key, &error));
    EXPECT_NE(error.find("is not a private key file"), std::string::npos) << error;
    // With the mode restored, the only reason left to refuse is that this is a private key given
    // where a public one is expected.
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    EXPECT_FALSE(SignKey_LoadPublic(keyFile, &keys, &error));
    EXPECT_NE(error.find("is a private key"), std::string::npos) << error;
}

}  // namespace
}  // namespace tidectl
