// The signature check against RFC 8032's vectors, against forged and
// malformed signatures that a looser check would let through, and against
// libsodium's detached verification, which it must agree with on every
// input: a camera must not accept what the signing side's library refuses,
// nor refuse what it accepts.
#include "upgrade/ed25519_verify.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two hex digits per byte, so "af82" gives {0xaf, 0x82} and an empty string gives an empty
// vector. The size is halved and truncated, so an odd trailing digit is dropped, and std::stoi
// throws on a pair that is not hex.
Bytes FromHex(const std::string &hex) {
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Holds three byte strings. Ours and Sodium pass the key and signature as bare pointers with no
// length, so every instance here is built with a 32-byte key and a 64-byte signature.
struct Signature {
    Bytes publicKey;
    Bytes message;
    Bytes signature;
};

// Runs the verifier under test on one Signature and passes its verdict through unchanged. Nothing
// here alters the inputs first.
bool Ours(const Signature &s) {
    return Ed25519_Verify(s.signature.data(), s.message.data(), s.message.size(), s.publicKey.data());
}

// libsodium returns 0 for an accepted signature and nonzero for a refused one. That result is
// mapped to the same bool as Ours, so the two can be compared directly.
bool Sodium(const Signature &s) {
    return crypto_sign_ed25519_verify_detached(s.signature.data(), s.message.data(), s.message.size(),
                                               s.publicKey.data()) == 0;
}

// RFC 8032 section 7.1: TEST 1, 2, 3 and TEST SHA(abc), whose message is a
// SHA-512 digest, as in an upgrade file's trailer.
const std::vector<Signature> &RfcVectors() {
    // A function-local static, built on first use. The returned reference therefore stays valid
    // for the whole run. Each entry lists key, message and signature in that order, and the first
    // message is empty.
    static const std::vector<Signature> vectors = {
        {FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"), {},
         FromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
        {FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), FromHex("72"),
         FromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
        {FromHex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"), FromHex("af82"),
         FromHex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a")},
        {FromHex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf"),
         FromHex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
         FromHex("dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704")},
    };
    return vectors;
}

// Each vector must pass both verifiers. The message size in the failure text tells the vectors
// apart.
TEST(Ed25519Verify, RfcVectorsVerify) {
    for (const Signature &v : RfcVectors()) {
        EXPECT_TRUE(Ours(v)) << v.message.size() << "-byte message";
        EXPECT_TRUE(Sodium(v));
    }
}

// p = 2^255 - 19 and L, little-endian.
const Bytes kP = FromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
// The group order, encoded in the same 32-byte little-endian form as kP, so AddLe can add it to S.
const Bytes kL = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// Adds byte by byte with a carry and drops the final carry, so the sum wraps modulo 2^(8 n) for n
// bytes of a. For example, kP plus 32 bytes of 0xff is p + 2^256 - 1, which wraps to p - 1. b must
// be at least as long as a.
Bytes AddLe(const Bytes &a, const Bytes &b) {
    Bytes out(a.size());
    unsigned carry = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        carry += a[i] + b[i];
        out[i] = static_cast<unsigned char>(carry);
        carry >>= 8;
    }
    return out;
}

// Keeps only the low byte of value. Callers here pass values below 256, such as 0, 1 and 2 through
// 18.
Bytes SmallLe(unsigned value) {
    Bytes out(32);
    out[0] = static_cast<unsigned char>(value);
    return out;
}

// Encodings of the points of order 1, 2, 4 and 8, as y values: 1, p - 1,
// 0, and the two y of the order-8 points; with p and p + 1, the
// non-canonical forms of 0 and 1.
std::vector<Bytes> SmallOrderEncodings() {
    // Seven encodings. The third and fourth are copied as given; the fifth comes out as p - 1
    // through AddLe's wrap, and the last two are p and p + 1.
    std::vector<Bytes> out = {
        SmallLe(0),
        SmallLe(1),
        FromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
        FromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
        AddLe(kP, FromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")),  // p - 1
        kP,
        AddLe(kP, SmallLe(1)),
    };
    // n is fixed before the loop, so the copies pushed here are not visited again. That turns 7
    // encodings into 14. Each copy is taken from out[i] before push_back, so a reallocation cannot
    // invalidate it.
    for (size_t i = 0, n = out.size(); i < n; ++i) {
        Bytes negative = out[i];
        negative[31] |= 0x80;
        out.push_back(negative);
    }
    return out;
}

// Buffers sized by libsodium's constants. Sign and Challenge treat the public key as 32 bytes, and
// the identity-R case hashes the first 32 bytes of secretKey as the seed.
struct Key {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
};

// Builds a fixed seed in which byte i is seedByte * 7 + i modulo 256; seedByte 1 gives 7, 8, 9 and
// so on. The keys are therefore the same on every run, and seedBytes 1, 2 and 3 give different
// keys.
Key MakeKey(unsigned char seedByte) {
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(seedByte * 7 + i);
    Key key;
    crypto_sign_seed_keypair(key.publicKey, key.secretKey, seed);
    return key;
}

// The signature buffer is sized to 64 bytes before crypto_sign_detached writes into it. The
// signature length is not needed, so its out-parameter is null.
Signature Sign(const Key &key, const Bytes &message) {
    Signature s{Bytes(key.publicKey, key.publicKey + 32), message, Bytes(64)};
    crypto_sign_detached(s.signature.data(), nullptr, message.data(), message.size(), key.secretKey);
    return s;
}

// k = SHA-512(R || A || M) mod L, as the verifier computes it.
Bytes Challenge(const Bytes &r, const Bytes &publicKey, const Bytes &message) {
    // The order R, then A, then M must match the verifier's. Otherwise the forged S below would
    // not satisfy the equation.
    Bytes all = r;
    all.insert(all.end(), publicKey.begin(), publicKey.end());
    all.insert(all.end(), message.begin(), message.end());
    unsigned char digest[64];
    crypto_hash_sha512(digest, all.data(), all.size());
    Bytes k(32);
    // Reduces the 64-byte digest modulo L into a 32-byte scalar.
    crypto_core_ed25519_scalar_reduce(k.data(), digest);
    return k;
}

// Signatures that satisfy the verification equation [S]B = R + [k]A but
// that libsodium refuses, and so must we: each is a forgery or a
// malleated signature in a check that leaves one rule out.
TEST(Ed25519Verify, RefusesSignaturesThatOnlyALooseCheckAccepts) {
    const Key key = MakeKey(1);
    const Bytes message = FromHex("ddaf35a193617aba");
    const Signature good = Sign(key, message);
    // Confirms the unmodified signature passes. Each later refusal can then only come from the
    // change made to it.
    ASSERT_TRUE(Ours(good));

    // S + L: the same scalar modulo L, so the equation still holds.
    Signature sPlusL = good;
    const Bytes s(good.signature.begin() + 32, good.signature.end());
    // S < L < 2^253, so S + L < 2^254 and fits in 32 bytes without AddLe's wrap.
    const Bytes sum = AddLe(s, kL);
    std::copy(sum.begin(), sum.end(), sPlusL.signature.begin() + 32);

    // A the identity: [k]A vanishes, so R = [S]B verifies any message
    // with no key at all.
    Signature identityKey{SmallLe(1), message, Bytes(64)};
    // The top byte is zero, so this scalar is below 2^248 and therefore below L.
    const Bytes anyS = FromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e0f00");
    // Computes R = [anyS]B without clamping the scalar. The ASSERT stops the test if libsodium
    // reports failure, so R is never left as zeros.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(identityKey.signature.data(), anyS.data()), 0);
    std::copy(anyS.begin(), anyS.end(), identityKey.signature.begin() + 32);

    // R the identity: S = k a, with a the signer's secret scalar.
    Signature identityR{good.publicKey, message, Bytes(64)};
    // The byte 1 followed by zeros encodes y = 1, the identity point.
    identityR.signature[0] = 1;
    unsigned char expanded[64];
    // Derives the signer's scalar the standard Ed25519 way. It hashes the seed with SHA-512,
    // clears the low three bits, clears bit 255 and sets bit 254.
    crypto_hash_sha512(expanded, key.secretKey, 32);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    const Bytes k = Challenge(SmallLe(1), good.publicKey, message);
    // The clamped scalar can exceed L, and scalar_reduce takes 64 bytes. So the scalar is
    // zero-padded into a 64-byte buffer and reduced modulo L.
    unsigned char wide[64] = {};
    std::memcpy(wide, expanded, 32);
    unsigned char secretScalar[32];
    crypto_core_ed25519_scalar_reduce(secretScalar, wide);
    // S = k a mod L, so [S]B = [k]A, which equals R + [k]A when R is the identity.
    crypto_core_ed25519_scalar_mul(identityR.signature.data() + 32, k.data(), secretScalar);

    // Holds references to the three local signatures, which outlive the loop below.
    const struct {
        const char *name;
        const Signature &signature;
    } cases[] = {{"S + L", sPlusL}, {"A of order 1", identityKey}, {"R of order 1", identityR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // libsodium is checked first, confirming that each constructed case really is one the
        // reference refuses.
        EXPECT_FALSE(Sodium(c.signature));
        EXPECT_FALSE(Ours(c.signature));
    }
}

// A valid signature with one part replaced or one bit flipped: refused.
TEST(Ed25519Verify, RefusesEveryDamagedPart) {
    const Key key = MakeKey(2);
    const Signature good = Sign(key, FromHex("00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(Ours(good));
    std::vector<std::pair<std::string, Signature>> cases;
    // Copies the good signature, applies one change and stores the result under a name. The change
    // lambdas capture loop variables by reference, but with runs them at once, so nothing dangles.
    auto with = [&](const std::string &name, auto change) {
        Signature s = good;
        change(s);
        cases.emplace_back(name, s);
    };
    with("S = L", [&](Signature &s) { std::copy(kL.begin(), kL.end(), s.signature.begin() + 32); });
    // Every bit set puts S far above L.
    with("S = 2^256 - 1", [&](Signature &s) { std::fill(s.signature.begin() + 32, s.signature.end(), 0xff); });
    // Bit 255 set makes S at least 2^255, above L.
    with("S with its top bit set", [&](Signature &s) { s.signature[63] |= 0x80; });
    with("A = p (y not below p)", [&](Signature &s) { s.publicKey = kP; });
    // With bit 255 clear, 2^255 - 1 is p + 18, another non-canonical encoding.
    with("A = 2^255 - 1", [&](Signature &s) {
        s.publicKey.assign(32, 0xff);
        s.publicKey[31] = 0x7f;
    });
    // p + 2 through p + 18 cover the rest of [p, 2^255), the encodings of small y that are not
    // canonical.
    for (unsigned small = 2; small < 19; ++small) {
        with("A = p + " + std::to_string(small), [&](Signature &s) { s.publicKey = AddLe(kP, SmallLe(small)); });
    }
    with("A not on the curve", [&](Signature &s) { s.publicKey = SmallLe(2); });
    with("R not on the curve", [&](Signature &s) {
        std::fill(s.signature.begin(), s.signature.begin() + 32, 0);
        s.signature[0] = 2;
    });
    // Each of the 14 encodings is tried both as the key and as R, giving 28 cases that share two
    // names.
    for (const Bytes &point : SmallOrderEncodings()) {
        with("A of small order", [&](Signature &s) { s.publicKey = point; });
        with("R of small order", [&](Signature &s) { std::copy(point.begin(), point.end(), s.signature.begin()); });
    }
    // Flips the lowest bit, the top of the first byte, a middle bit, bit 254, and bit 255, which
    // is the x sign in R and A and the top bit in S.
    for (int bit : {0, 7, 100, 254, 255}) {
        with("R bit " + std::to_string(bit), [&](Signature &s) { s.signature[bit / 8] ^= 1 << (bit % 8); });
        with("S bit " + std::to_string(bit), [&](Signature &s) { s.signature[32 + bit / 8] ^= 1 << (bit % 8); });
        with("A bit " + std::to_string(bit), [&](Signature &s) { s.publicKey[bit / 8] ^= 1 << (bit % 8); });
    }
    // The message is 16 bytes, so bit 127 is its last bit.
    for (int bit : {0, 64, 127}) {
        with("message bit " + std::to_string(bit), [&](Signature &s) { s.message[bit / 8] ^= 1 << (bit % 8); });
    }
    with("message one byte longer", [&](Signature &s) { s.message.push_back(0); });
    with("wrong key", [&](Signature &s) {
        const Key other = MakeKey(3);
        s.publicKey.assign(other.publicKey, other.publicKey + 32);
    });
    // Each case must be refused by both verifiers. The name in the message identifies the failing
    // one.
    for (const auto &[name, signature] : cases) {
        EXPECT_FALSE(Sodium(signature)) << name;
        EXPECT_FALSE(Ours(signature)) << name;
    }
}

// The twelve edge cases by which Ed25519 verifiers are known to differ
// (Chalkias, Garillot and Nikolaenko, "Taming the many EdDSAs", 2020): each
// satisfies some form of the verification equation, so only the rules
// decide it. Rows 0-7 and 9-11 are the published vectors, each satisfying
// the equation its kind names. Row 8 is built the same way with a key of
// our own: A of mixed order, R the order-2 point (0, -1) written with its
// sign bit set, and the equation holding when k hashes R's canonical
// encoding instead of its bytes. The verdicts are libsodium's, which must
// stay ours.
TEST(Ed25519Verify, EdgeCasesWhereVerifiersDiffer) {
    // Each row gives hex strings for the message, key and the 64-byte signature, written as two
    // concatenated literals, with libsodium's expected verdict. Only row 3 is accepted.
    const struct {
        const char *kind;
        const char *message;
        const char *publicKey;
        const char *signature;
        bool accepted;
    } cases[] = {
        {"0: S = 0, A and R of small order",
         "8c93255d71dcab10e8f379c26200f3c7bd5f09d9bc3068d3ef4edeb4853022b6",
         "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
         "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"
         "0000000000000000000000000000000000000000000000000000000000000000",
         false},
        {"1: A of small order, R of mixed order",
         "9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79",
         "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
         "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43"
         "a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04",
         false},
        {"2: A of mixed order, R of small order",
         "aebf3f2601a0c8c5d39cc7d8911642f740b78168218da8471772b35f9d35b9ab",
         "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
         "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"
         "8c4bd45aecaca5b24fb97bc10ac27ac8751a7dfe1baff8b953ec9f5833ca260e",
         false},
        {"3: A and R of mixed order, both equations hold",
         "9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79",
         "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
         "9046a64750444938de19f227bb80485e92b83fdb4b6506c160484c016cc1852f"
         "87909e14428a7a1d62e9f22f3d3ad7802db02eb2e688b6c52fcd6648a98bd009",
         true},
        {"4: A and R of mixed order, only the cofactored equation holds",
         "e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c",
         "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
         "160a1cb0dc9c0258cd0a7d23e94d8fa878bcb1925f2c64246b2dee1796bed512"
         "5ec6bc982a269b723e0668e540911a9a6a58921d6925e434ab10aa7940551a09",
         false},
        {"5: A of mixed order, R of prime order, only the cofactored equation holds",
         "e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c",
         "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
         "21122a84e0b5fca4052f5b1235c80a537878b38f3142356b2c2384ebad4668b7"
         "e40bc836dac0f71076f9abe3a53f9c03c1ceeeddb658d0030494ace586687405",
         false},
        {"6: S above L, the equation holding for S mod L",
         "85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40",
         "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623",
         "e96f66be976d82e60150baecff9906684aebb1ef181f67a7189ac78ea23b6c0e"
         "547f7690a0e2ddcd04d87dbc3490dc19b3b3052f7ff0538cb68afb369ba3a514",
         false},
        {"7: S with its high bits set, the equation holding for S mod L",
         "85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40",
         "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623",
         "8ce5b96c8f26d0ab6c47958c9e68b937104cd36e13c33566acd2fe8d38aa1942"
         "7e71f98a473474f2f13f06f97c20d58cc3f54b8bd0d272f42b695dd7e89a8c22",
         false},
        {"8: R non-canonical, k hashing R's canonical encoding",
         "2c624232cdd221771294dfbb310aca000a0df6ac8b66b696d90ef06fdefb64a3",
         "ecf21029948a7fc8828822fd30f96e1c734f1ee9d82fc20e22792402b5124ed4",
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
         "6b123e4e934078a9eca152137d5729d6a6fab9d1933f277014dff70f3d38d800",
         false},
        {"9: R non-canonical, k hashing R's bytes",
         "9bedc267423725d473888631ebf45988bad3db83851ee85c85e241a07d148b41",
         "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
         "ca8c5b64cd208982aa38d4936621a4775aa233aa0505711d8fdcfdaa943d4908",
         false},
        {"10: A non-canonical, k hashing A's canonical encoding",
         "e96b7021eb39c1a163b6da4e3093dcd3f21387da4cc4572be588fafae23c155b",
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "a9d55260f765261eb9b84e106f665e00b867287a761990d7135963ee0a7d59dc"
         "a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04",
         false},
        {"11: A non-canonical, k hashing A's bytes",
         "39a591f5321bbe07fd5a23dc2f39d025d74526615746727ceefd6e82ae65c06f",
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "a9d55260f765261eb9b84e106f665e00b867287a761990d7135963ee0a7d59dc"
         "a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const Signature s{FromHex(c.publicKey), FromHex(c.message), FromHex(c.signature)};
        const bool sodium =
            crypto_sign_verify_detached(s.signature.data(), s.message.data(), s.message.size(), s.publicKey.data()) == 0;
        // The row's expected verdict is checked against libsodium first. A change in libsodium's
        // rules then fails here rather than quietly moving the verifier along with it.
        EXPECT_EQ(sodium, c.accepted);
        EXPECT_EQ(Ours(s), sodium);
    }
}

// Random keys and messages, signed and then damaged at random: every
// decision must be libsodium's.
TEST(Ed25519Verify, AgreesWithLibsodium) {
    // Each round adds one good signature, one damaged signature and, unless the message is empty,
    // one signature over an altered message.
    constexpr int kRounds = 1000;
    // A fixed seed, and std::mt19937's sequence is defined by the standard, so every platform runs
    // the same rounds.
    std::mt19937 random(20260101);
    auto randomBytes = [&](size_t n) {
        Bytes out(n);
        // Keeps only the low eight bits of each 32-bit draw.
        for (unsigned char &b : out) b = static_cast<unsigned char>(random());
        return out;
    };
    int accepted = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        Key key;
        const Bytes seed = randomBytes(crypto_sign_SEEDBYTES);
        crypto_sign_seed_keypair(key.publicKey, key.secretKey, seed.data());
        // Message lengths run from 0 to 199, so empty messages are included. An empty message
        // skips the third case.
        const Signature good = Sign(key, randomBytes(random() % 200));
        std::vector<Signature> cases = {good};
        Signature flipped = good;
        // One of four damages: one bit of the signature, one bit of the key, or a whole random
        // signature or key.
        switch (random() % 4) {
            case 0: flipped.signature[random() % 64] ^= static_cast<unsigned char>(1 << (random() % 8)); break;
            case 1: flipped.publicKey[random() % 32] ^= static_cast<unsigned char>(1 << (random() % 8)); break;
            case 2: flipped.signature = randomBytes(64); break;
            default: flipped.publicKey = randomBytes(32); break;
        }
        cases.push_back(flipped);
        if (!good.message.empty()) {
            Signature message = good;
            // Flips the low bit of one random message byte.
            message.message[random() % message.message.size()] ^= 1;
            cases.push_back(message);
        }
        for (const Signature &s : cases) {
            const bool sodium = Sodium(s);
            // ASSERT stops at the first disagreement and reports its round, rather than flooding
            // the output.
            ASSERT_EQ(Ours(s), sodium) << "round " << round;
            ++(sodium ? accepted : refused);
        }
    }
    // Every round's good signature counts as accepted only if it verifies, so accepted >= kRounds
    // requires all of them to pass. refused >= kRounds requires the damaged cases to be refused
    // about once per round.
    EXPECT_GE(accepted, kRounds);
    EXPECT_GE(refused, kRounds);
}

}  // namespace
