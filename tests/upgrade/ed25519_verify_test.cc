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

Bytes FromHex(const std::string &hex) {
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

struct Signature {
    Bytes publicKey;
    Bytes message;
    Bytes signature;
};

bool Ours(const Signature &s) {
    return Ed25519_Verify(s.signature.data(), s.message.data(), s.message.size(), s.publicKey.data());
}

bool Sodium(const Signature &s) {
    return crypto_sign_ed25519_verify_detached(s.signature.data(), s.message.data(), s.message.size(),
                                               s.publicKey.data()) == 0;
}

// RFC 8032 section 7.1: TEST 1, 2, 3 and TEST SHA(abc), whose message is a
// SHA-512 digest, as in an upgrade file's trailer.
const std::vector<Signature> &RfcVectors() {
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

TEST(Ed25519Verify, RfcVectorsVerify) {
    for (const Signature &v : RfcVectors()) {
        EXPECT_TRUE(Ours(v)) << v.message.size() << "-byte message";
        EXPECT_TRUE(Sodium(v));
    }
}

// p = 2^255 - 19 and L, little-endian.
const Bytes kP = FromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
const Bytes kL = FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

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

Bytes SmallLe(unsigned value) {
    Bytes out(32);
    out[0] = static_cast<unsigned char>(value);
    return out;
}

// Encodings of the points of order 1, 2, 4 and 8, as y values: 1, p - 1,
// 0, and the two y of the order-8 points; with p and p + 1, the
// non-canonical forms of 0 and 1.
std::vector<Bytes> SmallOrderEncodings() {
    std::vector<Bytes> out = {
        SmallLe(0),
        SmallLe(1),
        FromHex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
        FromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
        AddLe(kP, FromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")),  // p - 1
        kP,
        AddLe(kP, SmallLe(1)),
    };
    for (size_t i = 0, n = out.size(); i < n; ++i) {
        Bytes negative = out[i];
        negative[31] |= 0x80;
        out.push_back(negative);
    }
    return out;
}

struct Key {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
};

Key MakeKey(unsigned char seedByte) {
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(seedByte * 7 + i);
    Key key;
    crypto_sign_seed_keypair(key.publicKey, key.secretKey, seed);
    return key;
}

Signature Sign(const Key &key, const Bytes &message) {
    Signature s{Bytes(key.publicKey, key.publicKey + 32), message, Bytes(64)};
    crypto_sign_detached(s.signature.data(), nullptr, message.data(), message.size(), key.secretKey);
    return s;
}

// k = SHA-512(R || A || M) mod L, as the verifier computes it.
Bytes Challenge(const Bytes &r, const Bytes &publicKey, const Bytes &message) {
    Bytes all = r;
    all.insert(all.end(), publicKey.begin(), publicKey.end());
    all.insert(all.end(), message.begin(), message.end());
    unsigned char digest[64];
    crypto_hash_sha512(digest, all.data(), all.size());
    Bytes k(32);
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
    ASSERT_TRUE(Ours(good));

    // S + L: the same scalar modulo L, so the equation still holds.
    Signature sPlusL = good;
    const Bytes s(good.signature.begin() + 32, good.signature.end());
    const Bytes sum = AddLe(s, kL);
    std::copy(sum.begin(), sum.end(), sPlusL.signature.begin() + 32);

    // A the identity: [k]A vanishes, so R = [S]B verifies any message
    // with no key at all.
    Signature identityKey{SmallLe(1), message, Bytes(64)};
    const Bytes anyS = FromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e0f00");
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(identityKey.signature.data(), anyS.data()), 0);
    std::copy(anyS.begin(), anyS.end(), identityKey.signature.begin() + 32);

    // R the identity: S = k a, with a the signer's secret scalar.
    Signature identityR{good.publicKey, message, Bytes(64)};
    identityR.signature[0] = 1;
    unsigned char expanded[64];
    crypto_hash_sha512(expanded, key.secretKey, 32);
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    const Bytes k = Challenge(SmallLe(1), good.publicKey, message);
    unsigned char wide[64] = {};
    std::memcpy(wide, expanded, 32);
    unsigned char secretScalar[32];
    crypto_core_ed25519_scalar_reduce(secretScalar, wide);
    crypto_core_ed25519_scalar_mul(identityR.signature.data() + 32, k.data(), secretScalar);

    const struct {
        const char *name;
        const Signature &signature;
    } cases[] = {{"S + L", sPlusL}, {"A of order 1", identityKey}, {"R of order 1", identityR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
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
    auto with = [&](const std::string &name, auto change) {
        Signature s = good;
        change(s);
        cases.emplace_back(name, s);
    };
    with("S = L", [&](Signature &s) { std::copy(kL.begin(), kL.end(), s.signature.begin() + 32); });
    with("S = 2^256 - 1", [&](Signature &s) { std::fill(s.signature.begin() + 32, s.signature.end(), 0xff); });
    with("S with its top bit set", [&](Signature &s) { s.signature[63] |= 0x80; });
    with("A = p (y not below p)", [&](Signature &s) { s.publicKey = kP; });
    with("A = 2^255 - 1", [&](Signature &s) {
        s.publicKey.assign(32, 0xff);
        s.publicKey[31] = 0x7f;
    });
    for (unsigned small = 2; small < 19; ++small) {
        with("A = p + " + std::to_string(small), [&](Signature &s) { s.publicKey = AddLe(kP, SmallLe(small)); });
    }
    with("A not on the curve", [&](Signature &s) { s.publicKey = SmallLe(2); });
    with("R not on the curve", [&](Signature &s) {
        std::fill(s.signature.begin(), s.signature.begin() + 32, 0);
        s.signature[0] = 2;
    });
    for (const Bytes &point : SmallOrderEncodings()) {
        with("A of small order", [&](Signature &s) { s.publicKey = point; });
        with("R of small order", [&](Signature &s) { std::copy(point.begin(), point.end(), s.signature.begin()); });
    }
    for (int bit : {0, 7, 100, 254, 255}) {
        with("R bit " + std::to_string(bit), [&](Signature &s) { s.signature[bit / 8] ^= 1 << (bit % 8); });
        with("S bit " + std::to_string(bit), [&](Signature &s) { s.signature[32 + bit / 8] ^= 1 << (bit % 8); });
        with("A bit " + std::to_string(bit), [&](Signature &s) { s.publicKey[bit / 8] ^= 1 << (bit % 8); });
    }
    for (int bit : {0, 64, 127}) {
        with("message bit " + std::to_string(bit), [&](Signature &s) { s.message[bit / 8] ^= 1 << (bit % 8); });
    }
    with("message one byte longer", [&](Signature &s) { s.message.push_back(0); });
    with("wrong key", [&](Signature &s) {
        const Key other = MakeKey(3);
        s.publicKey.assign(other.publicKey, other.publicKey + 32);
    });
    for (const auto &[name, signature] : cases) {
        EXPECT_FALSE(Sodium(signature)) << name;
        EXPECT_FALSE(Ours(signature)) << name;
    }
}

// Random keys and messages, signed and then damaged at random: every
// decision must be libsodium's.
TEST(Ed25519Verify, AgreesWithLibsodium) {
    constexpr int kRounds = 1000;
    std::mt19937 random(20260101);
    auto randomBytes = [&](size_t n) {
        Bytes out(n);
        for (unsigned char &b : out) b = static_cast<unsigned char>(random());
        return out;
    };
    int accepted = 0, refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        Key key;
        const Bytes seed = randomBytes(crypto_sign_SEEDBYTES);
        crypto_sign_seed_keypair(key.publicKey, key.secretKey, seed.data());
        const Signature good = Sign(key, randomBytes(random() % 200));
        std::vector<Signature> cases = {good};
        Signature flipped = good;
        switch (random() % 4) {
            case 0: flipped.signature[random() % 64] ^= static_cast<unsigned char>(1 << (random() % 8)); break;
            case 1: flipped.publicKey[random() % 32] ^= static_cast<unsigned char>(1 << (random() % 8)); break;
            case 2: flipped.signature = randomBytes(64); break;
            default: flipped.publicKey = randomBytes(32); break;
        }
        cases.push_back(flipped);
        if (!good.message.empty()) {
            Signature message = good;
            message.message[random() % message.message.size()] ^= 1;
            cases.push_back(message);
        }
        for (const Signature &s : cases) {
            const bool sodium = Sodium(s);
            ASSERT_EQ(Ours(s), sodium) << "round " << round;
            ++(sodium ? accepted : refused);
        }
    }
    EXPECT_GE(accepted, kRounds);
    EXPECT_GE(refused, kRounds);
}

}  // namespace
