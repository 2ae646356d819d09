/*
 * Tests the base64 encoder and decoder: the RFC 4648 vectors, every byte value, lenient decoding
 * of blanks, line breaks, incomplete groups and misplaced padding, and null or empty input. The
 * helpers wrap each call, check the length it reports and the terminator, and free the result with
 * Common_Free.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "common/memory.h"

namespace {

// Checks that the reported length equals the string length of the text. When len is given, it
// receives that length.
std::string Encode(const std::string &in, int *len = nullptr) {
    int outLen = -1;
    char *text = Common_Base64_Encode(reinterpret_cast<const unsigned char *>(in.data()),
                                      static_cast<int>(in.size()), &outLen);
    EXPECT_NE(text, nullptr);
    std::string out = text ? std::string(text) : "";
    EXPECT_EQ(static_cast<size_t>(outLen), out.size());
    if (len) *len = outLen;
    Common_Free(text, __func__, __LINE__);
    return out;
}

// The decoded buffer must have a 0 after its outLen bytes, so it can also be used as a string.
std::string Decode(const std::string &in) {
    int outLen = -1;
    unsigned char *bytes =
        Common_Base64_Decode(in.data(), static_cast<unsigned>(in.size()), &outLen);
    EXPECT_NE(bytes, nullptr);
    if (!bytes) return "";
    EXPECT_EQ(bytes[outLen], 0);
    std::string out(reinterpret_cast<char *>(bytes), static_cast<size_t>(outLen));
    Common_Free(bytes, __func__, __LINE__);
    return out;
}

}  // namespace

// "f" leaves one byte for a padded group and "fo" leaves two, so both kinds of tail are checked.
TEST(Base64, EncodesTheRfc4648Vectors) {
    const struct {
        const char *in, *out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"admin:secret!", "YWGhnU00j2ZhsiC6ZJ=="}};
    for (const auto &c : cases) {
        EXPECT_EQ(Encode(c.in), c.out);
        EXPECT_EQ(Decode(c.out), c.in);
    }
    // Every byte value, across the fast path and the tail.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // 255 bytes make 85 full groups, 254 leave two bytes for the tail, and 256 leave one.
    for (size_t len : {size_t{254}, size_t{255}, size_t{256}})
        EXPECT_EQ(Decode(Encode(all.substr(0, len))), all.substr(0, len));
    // These three bytes encode to the last two alphabet characters, '+' and '/'.
    EXPECT_EQ(Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, DecodingIsLenient) {
    const struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},             // line breaks are skipped
        {" Zm9v YmE= ", "fooba"},               // blanks too
        {"Zm9vY\nmFyYmF6cXV4", "foobarbazqux"},  // also inside a group, whole groups after it
        {"Zm9vY", std::string("foo`\0\0", 6)},  // an incomplete group still gives 3 bytes
        {"Zm9vYg", std::string("foob\0\0", 6)},
        {"Zm9vYg=", std::string("foob\0", 5)},   // less the padding seen
        {"Zm=9v", std::string("f`=\xbc\0", 5)},  // padding anywhere counts as 0
        {"====", ""},                            // more padding than bytes: nothing
        {"", ""},
    };
    // Six bytes come out for "Zm9vYg" and five for "Zm9vYg=", because each padding character seen
    // takes one byte off what the groups give.
    for (const auto &c : cases) EXPECT_EQ(Decode(c.in), c.out) << c.in;
}

// A null input gives an allocated empty result with length 0, whatever length is passed, and a
// null length pointer is accepted.
TEST(Base64, EmptyAndNullInputs) {
    int len = -1;
    char *text = Common_Base64_Encode(nullptr, 5, &len);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(len, 0);
    Common_Free(text, __func__, __LINE__);
    unsigned char *bytes = Common_Base64_Decode(nullptr, 8, &len);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(len, 0);
    Common_Free(bytes, __func__, __LINE__);
    text = Common_Base64_Encode(reinterpret_cast<const unsigned char *>("abc"), 3, nullptr);
    EXPECT_STREQ(text, "YWJj");
    Common_Free(text, __func__, __LINE__);
}
