/*
 * Checks SHA-512 against known digests, once in a single call and again through Init, Update and
 * Final with many ways of splitting the input. Hex renders a digest, Digest wraps the one-shot
 * call, and DigestInPieces cycles through a list of piece sizes so updates start and end at varied
 * offsets within 128-byte blocks. With the 0x80 byte and the 16-byte length field, 111 bytes fill
 * exactly one block (111 + 1 + 16 = 128), while 112 need a second.
 */
#include "common/sha512.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Hex(const unsigned char *bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // High nibble first, so the byte 0x3a becomes "3a".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

std::string Digest(const std::string &data) {
    unsigned char digest[COMMON_SHA512_DIGEST_LEN];
    // The one-shot call over the whole string, used as the reference for the split versions.
    Common_Sha512_Simply(data.data(), data.size(), digest);
    return Hex(digest, sizeof digest);
}

// The same data fed in pieces of the given sizes, repeated to the end.
std::string DigestInPieces(const std::string &data, const std::vector<size_t> &pieces) {
    CommonSha512 ctx;
    Common_Sha512_Init(&ctx);
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        // Sizes repeat cyclically and the last piece is cut to what remains: 129 bytes in pieces
        // of {127} go as 127 then 2. Zero sizes make empty updates.
        const size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        Common_Sha512_Update(&ctx, data.data() + at, n);
        at += n;
    }
    unsigned char digest[COMMON_SHA512_DIGEST_LEN];
    Common_Sha512_Final(&ctx, digest);
    return Hex(digest, sizeof digest);
}

struct Vector {
    std::string input;
    const char *digest;
};

// The FIPS 180-4 examples (empty, one block, two blocks), a message of
// 56 bytes, and lengths around the padding's edges: up to 111 bytes the
// length still fits the last block, from 112 it spills into another.
const std::vector<Vector> &Vectors() {
    // The function-local static builds the vectors, the million-byte string included, once on
    // first use.
    static const std::vector<Vector> vectors = {
        {"",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {std::string(111, 'a'),
         "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
        {std::string(112, 'a'),
         "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
        {std::string(127, 'a'),
         "828613968b501dc00a97e08c73b118aa8876c26b8aac93df128502ab360f91bab50a51e088769a5c1eff4782ace147dce3642554199876374291f5d921629502"},
        {std::string(128, 'a'),
         "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b95cacdd579f3e33abdfbe351909519a846d465c59582f321"},
        {std::string(129, 'a'),
         "4f681e0bd53cda4b5a2041cc8a06f2eabde44fb16c951fbd5b87702f07aeab611565b19c47fde30587177ebb852e3971bbd8d3fd30da18d71037dfbd98420429"},
        {std::string(239, 'a'),
         "52c853cb8d907f3d4d6b889beb027985d7c273486d75f8baf26f80d24e90c74c6c3de3e22131582380a7d14d43f2941a31385439cd6ddc469f628015e50bf286"},
        {std::string(240, 'a'),
         "4c296d90c61052a62ffb1dd196f1b7b09373b1f93e71836baebf89690546b7595684dbe9467a8e484fa0d1094272b4344a7c24f5fee8daedeb0bf549c985ab5f"},
        {std::string(1000000, 'a'),
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    };
    return vectors;
}

TEST(Sha512, KnownDigests) {
    for (const Vector &v : Vectors()) {
        EXPECT_EQ(Digest(v.input), v.digest) << v.input.size() << " bytes";
    }
}

// Pieces that start and end anywhere in a block, a buffered tail that
// fills up exactly, and empty updates between them.
TEST(Sha512, PiecesGiveTheDigestOfTheWhole) {
    // Pieces of 128 stay aligned to blocks, while 127 and 129 move one byte off alignment on each
    // update.
    const std::vector<std::vector<size_t>> splits = {{1}, {7}, {127}, {128}, {129}, {0, 64, 0, 191}, {111, 1, 17}};
    for (const Vector &v : Vectors()) {
        // Inputs over 4096 bytes are skipped here, leaving the million-byte case to the single
        // split below.
        if (v.input.size() > 4096) continue;
        for (const auto &pieces : splits) {
            EXPECT_EQ(DigestInPieces(v.input, pieces), v.digest) << v.input.size() << " bytes, first piece "
                                                                 << pieces[0];
        }
    }
    const std::string million(1000000, 'a');
    // Each cycle is 65536 + 1 + 4095 = 69632 bytes, or 544 whole blocks. Every cycle therefore
    // ends aligned, while the 1-byte piece knocks the update in between off alignment.
    EXPECT_EQ(DigestInPieces(million, {65536, 1, 4095}), Vectors().back().digest);
}

}  // namespace
