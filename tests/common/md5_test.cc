/*
 * Checks the MD5 module against the RFC 1321 suite and known digests around block padding. Each
 * input is hashed in one call and also fed in pieces through a handle. Incremental drives Create,
 * Append, Finish and Destroy in that order. After Finish, more data is refused while Finish itself
 * may repeat. Bad arguments and unrecognised handles must return -1 and leave the output
 * untouched.
 */
#include "common/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Vector {
    const char *input;
    const char *digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Feeds data in pieces of the given size with a shorter last piece, so 10 bytes in pieces of 3 go
// as 3, 3, 3, 1. An empty string appends nothing and goes straight to Finish, which gets only the
// hex buffer and no byte buffer.
std::string Incremental(const std::string &data, size_t piece) {
    CommonMd5Handle md5 = nullptr;
    EXPECT_EQ(Common_Md5_Create(&md5), 0);
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        EXPECT_EQ(Common_Md5_Append(md5, data.data() + at, static_cast<int>(n)), 0);
    }
    char hex[COMMON_MD5_HEX_LEN];
    EXPECT_EQ(Common_Md5_Finish(md5, nullptr, hex), 0);
    EXPECT_EQ(Common_Md5_Destroy(&md5), 0);
    // Destroy is expected to set the caller's handle to null.
    EXPECT_EQ(md5, nullptr);
    return hex;
}

}  // namespace

TEST(Md5, Rfc1321SuiteInOneCallAndInPieces) {
    for (const auto &v : kRfc1321) {
        const std::string data = v.input;
        // Piece sizes around 64, the MD5 block size, make appends start inside, end inside and
        // straddle block boundaries.
        for (size_t piece : {1, 3, 63, 64, 65, 1000})
            EXPECT_EQ(Incremental(data, piece), v.digest)
                << '"' << data << "\" in pieces of " << piece;
        // Simply refuses a zero length, so the empty input is checked only through the handle.
        if (data.empty()) continue;
        char hex[COMMON_MD5_HEX_LEN];
        unsigned char digest[COMMON_MD5_DIGEST_LEN];
        ASSERT_EQ(Common_Md5_Simply(data.data(), static_cast<int>(data.size()), digest, hex), 0);
        EXPECT_STREQ(hex, v.digest);
        char fromBytes[COMMON_MD5_HEX_LEN];
        // Printing the raw bytes as lowercase pairs must give the same text as the hex output.
        // Each snprintf of size 3 writes two digits and a terminator that the next pair
        // overwrites.
        for (int i = 0; i < COMMON_MD5_DIGEST_LEN; ++i)
            std::snprintf(fromBytes + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(fromBytes, v.digest);
    }
}

TEST(Md5, LengthsAroundTheBlockPadding) {
    // 55, 56 and 64 bytes of "a" are where the length field does or does
    // not fit the last block.
    const struct {
        size_t len;
        const char *digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {64, "014842d480b571495a4a0363793f7367"},
        {1000000, "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto &c : cases) {
        const std::string data(c.len, 'a');
        // Pieces of 10240 bytes cover most of the input in whole blocks, while 7-byte pieces leave
        // a partly filled buffer after almost every append.
        EXPECT_EQ(Incremental(data, 10240), c.digest) << c.len;
        EXPECT_EQ(Incremental(data, 7), c.digest) << c.len;
    }
}

TEST(Md5, FinishTwiceGivesTheSameDigestAndRefusesMoreData) {
    CommonMd5Handle md5 = nullptr;
    ASSERT_EQ(Common_Md5_Create(&md5), 0);
    Common_Md5_Append(md5, "abc", 3);
    // A zero-length append is accepted and changes nothing, so the digest stays that of "abc".
    EXPECT_EQ(Common_Md5_Append(md5, "abc", 0), 0);
    char first[COMMON_MD5_HEX_LEN], second[COMMON_MD5_HEX_LEN];
    ASSERT_EQ(Common_Md5_Finish(md5, nullptr, first), 0);
    ASSERT_EQ(Common_Md5_Finish(md5, nullptr, second), 0);
    EXPECT_STREQ(first, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_STREQ(second, first);
    EXPECT_EQ(Common_Md5_Append(md5, "x", 1), -1);
    Common_Md5_Destroy(&md5);
}

TEST(Md5, BadArguments) {
    char hex[COMMON_MD5_HEX_LEN] = "untouched";
    // A zero length fails before anything is written, as the unchanged hex buffer shows.
    EXPECT_EQ(Common_Md5_Simply("abc", 0, nullptr, hex), -1);
    EXPECT_STREQ(hex, "untouched");
    EXPECT_EQ(Common_Md5_Simply(nullptr, 3, nullptr, hex), -1);
    EXPECT_EQ(Common_Md5_Simply("abc", 3, nullptr, nullptr), -1);
    EXPECT_EQ(Common_Md5_Create(nullptr), -1);
    EXPECT_EQ(Common_Md5_Append(nullptr, "a", 1), -1);
    EXPECT_EQ(Common_Md5_Finish(nullptr, nullptr, hex), -1);
    EXPECT_EQ(Common_Md5_Destroy(nullptr), -1);
    CommonMd5Handle none = nullptr;
    EXPECT_EQ(Common_Md5_Destroy(&none), -1);
    alignas(16) unsigned char zeros[256] = {};
    // A zeroed buffer that Create never made must be refused by Append and by Destroy.
    auto foreign = reinterpret_cast<CommonMd5Handle>(zeros);
    EXPECT_EQ(Common_Md5_Append(foreign, "a", 1), -1);
    EXPECT_EQ(Common_Md5_Destroy(&foreign), -1);
}
