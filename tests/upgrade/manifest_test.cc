// The version manifest's record and the dotted versions it compares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "upgrade/manifest_format.h"
#include "upgrade/manifest_helper.h"

namespace {

using upgrade_file::Bytes;
using upgrade_file::ManifestBlock;

// For each pair, Compare's return says whether both parse as versions, and the order is checked
// only when they do.
TEST(Version, ParseAndOrderTable) {
    struct {
        const char *a;
        const char *b;
        bool comparable;
        int order;
    } cases[] = {
        {"2.4.1", "2.6.0", true, -1},
        {"2.6.0", "2.4.1", true, 1},
        {"2.10.0", "2.9.9", true, 1},  // numbers, not text
        {"2.6", "2.6.0", true, 0},
        {"2.6.0.1", "2.6.0", true, 1},
        {"2.4.1-rc2", "2.4.1", true, 0},   // a suffix is not compared
        {"2.4.1 beta", "2.4.2", true, -1},
        {"007.1", "7.1", true, 0},
        {"999999999.0", "1.0", true, 1},
        {"1000000000.0", "1.0", false, 0},  // ten digits
        {"1.2.3.4.5", "1.0", false, 0},
        {"2.4.", "2.4", false, 0},
        {"2..4", "2.4", false, 0},
        {".1", "1", false, 0},
        {"", "1", false, 0},
        {"v2.4.1", "2.4.1", false, 0},
        {"IPC", "1.0.0", false, 0},
    };
    for (const auto &c : cases) {
        // 99 is no valid order, so a comparable pair that never writes order fails the check.
        int order = 99;
        EXPECT_EQ(updateVersion_Compare(c.a, c.b, &order), c.comparable) << c.a << " vs " << c.b;
        if (c.comparable) {
            EXPECT_EQ(order, c.order) << c.a << " vs " << c.b;
        }
    }
    // Parse accepts a null second argument and returns -1 for a null string.
    EXPECT_EQ(updateVersion_Parse("2.4.1-rc2", nullptr), 5);
    EXPECT_EQ(updateVersion_Parse(nullptr, nullptr), -1);
}

TEST(Manifest, EncodeParseRoundTripAndRefusals) {
    const Bytes block = ManifestBlock({"2.6.0", "2.4.0", true, {0xA31C, 0xB200}, 2311, "2026-12-17"});
    // The two boards take 4 bytes each in front of the record, which is why the record starts at
    // offset 8.
    ASSERT_EQ(block.size(), 2u * 4 + UPDATE_MANIFEST_SIZE);
    const unsigned char *record = block.data() + 8;
    UpdateManifest m{};
    // The second argument is how many bytes lie before the record for the board list: 8 holds both
    // boards, and 7 is one byte short.
    ASSERT_EQ(updateManifest_Parse(record, 8, &m), UPDATE_MANIFEST_OK);
    EXPECT_STREQ(m.version, "2.6.0");
    EXPECT_STREQ(m.minVersion, "2.4.0");
    EXPECT_STREQ(m.buildDate, "2026-12-17");
    EXPECT_EQ(m.build, 2311u);
    EXPECT_EQ(m.boardCount, 2);
    EXPECT_EQ(m.flags, UPDATE_MANIFEST_ALLOW_DOWNGRADE);
    // The board list must lie in the file before the record.
    EXPECT_EQ(updateManifest_Parse(record, 7, &m), UPDATE_MANIFEST_BAD);

    // Each call copies the good record and changes a single byte, so only that byte can cause the
    // result.
    auto changed = [&](int at, unsigned char value) {
        Bytes r(record, record + UPDATE_MANIFEST_SIZE);
        r[at] = value;
        return r;
    };
    // These have no boards, so the block is exactly one record and can be parsed as such.
    const Bytes noVersion = ManifestBlock({"", "", false, {}, 0, ""});
    const Bytes badMinimum = ManifestBlock({"2.6.0", "two", false, {}, 0, ""});
    // The low byte of the count already holds 2, so setting the next byte to 1 gives 0x0102.
    const Bytes tooManyBoards = changed(UPDATE_MANIFEST_BOARDS_OFFSET + 1, 0x01);  // 258 boards
    Bytes unterminated(record, record + UPDATE_MANIFEST_SIZE);
    // Filling the whole date field with '9' leaves it with no terminating zero.
    std::memset(unterminated.data() + UPDATE_MANIFEST_DATE_OFFSET, '9', UPDATE_MANIFEST_DATE_SIZE);
    struct {
        const char *what;
        Bytes record;
        UpdateManifestResult result;
    } cases[] = {
        {"another magic", changed(0, 'X'), UPDATE_MANIFEST_ABSENT},
        {"format version 2", changed(UPDATE_MANIFEST_FORMAT_OFFSET, 2), UPDATE_MANIFEST_UNKNOWN},
        {"record size 129", changed(UPDATE_MANIFEST_SIZE_OFFSET, 129), UPDATE_MANIFEST_UNKNOWN},
        {"no version", Bytes(noVersion.begin(), noVersion.end()), UPDATE_MANIFEST_BAD},
        {"a minimum that is no version", Bytes(badMinimum.begin(), badMinimum.end()), UPDATE_MANIFEST_BAD},
        {"more boards than allowed", tooManyBoards, UPDATE_MANIFEST_BAD},
        {"an unterminated date", unterminated, UPDATE_MANIFEST_BAD},
        {"flags the reader does not know", changed(UPDATE_MANIFEST_FLAGS_OFFSET + 1, 0x80), UPDATE_MANIFEST_OK},
    };
    for (const auto &c : cases) {
        UpdateManifest out{};
        // Claiming 1 MiB before the record means room for the board list never decides the result,
        // only the changed field does.
        EXPECT_EQ(updateManifest_Parse(c.record.data(), 1 << 20, &out), c.result) << c.what;
    }
}

}  // namespace
