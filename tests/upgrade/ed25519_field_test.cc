// Arithmetic modulo p = 2^255 - 19 against a plain big-number reference.
// Random values almost never land where the limb arithmetic can slip: at a
// limb's edge, or in [p, 2^255), the 19 values the final reduction alone
// takes back below p. The cases here sit exactly there.
#include "upgrade/ed25519_field.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using ed25519::Fe;
using ed25519::kFeBytes;

// The reference: 512-bit little-endian numbers in 32-bit words, schoolbook
// products and reduction one bit at a time. 32-bit words because the camera
// build, which runs these tests too, has no 128-bit integers.
constexpr int kWords = 16;
using Number = std::array<uint32_t, kWords>;
using Encoding = std::array<unsigned char, kFeBytes>;

Number Small(uint32_t n) { return Number{n}; }

Number PowerOfTwo(int exponent) {
    Number out{};
    out[exponent / 32] = uint32_t{1} << (exponent % 32);
    return out;
}

Number Add(const Number &a, const Number &b) {
    Number out{};
    uint64_t carry = 0;
    for (int i = 0; i < kWords; ++i) {
        carry += uint64_t{a[i]} + b[i];
        out[i] = static_cast<uint32_t>(carry);
        carry >>= 32;
    }
    return out;
}

// a - b for a >= b.
Number Subtract(const Number &a, const Number &b) {
    Number out{};
    uint64_t borrow = 0;
    for (int i = 0; i < kWords; ++i) {
        const uint64_t diff = uint64_t{a[i]} - b[i] - borrow;
        out[i] = static_cast<uint32_t>(diff);
        borrow = diff >> 63;
    }
    return out;
}

// Both below 2^256, so the product fits.
Number Multiply(const Number &a, const Number &b) {
    Number out{};
    for (int i = 0; i < kWords / 2; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < kWords / 2; ++j) {
            carry += uint64_t{a[i]} * b[j] + out[i + j];
            out[i + j] = static_cast<uint32_t>(carry);
            carry >>= 32;
        }
        out[i + kWords / 2] = static_cast<uint32_t>(carry);
    }
    return out;
}

bool AtLeast(const Number &a, const Number &b) {
    for (int i = kWords - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

const Number kP = Subtract(PowerOfTwo(255), Small(19));

Number ModP(const Number &x) {
    int top = 32 * kWords - 1;
    while (top > 0 && !((x[top / 32] >> (top % 32)) & 1)) --top;
    Number r{};
    for (int bit = top; bit >= 0; --bit) {
        for (int i = kWords - 1; i > 0; --i) r[i] = r[i] << 1 | r[i - 1] >> 31;
        r[0] = r[0] << 1 | ((x[bit / 32] >> (bit % 32)) & 1);
        if (AtLeast(r, kP)) r = Subtract(r, kP);
    }
    return r;
}

// a - b modulo p, for a and b below 2^256 < 4 p.
Number SubtractModP(const Number &a, const Number &b) {
    return ModP(Subtract(Add(a, Multiply(kP, Small(4))), b));
}

Encoding ToEncoding(const Number &n) {
    Encoding out{};
    for (int i = 0; i < kFeBytes; ++i) out[i] = static_cast<unsigned char>(n[i / 4] >> (8 * (i % 4)));
    return out;
}

Fe ToFe(const Number &n) {
    const Encoding bytes = ToEncoding(n);
    return ed25519::FeFromBytes(bytes.data());
}

Encoding Encode(const Fe &f) {
    Encoding out;
    ed25519::FeToBytes(out.data(), f);
    return out;
}

std::string Hex(const Number &n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 8 * kWords - 1; i >= 0; --i) out += kDigits[(n[i / 8] >> (4 * (i % 8))) & 0xf];
    const size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

// Where each limb starts: 2^ceil(25.5 i).
constexpr int kLimbEdges[] = {26, 51, 77, 102, 128, 153, 179, 204, 230};

// Values below 2^255, as FeFromBytes takes them: the limb edges and their
// neighbours, every limb full, and the values around p.
std::vector<Number> Operands() {
    std::vector<Number> out = {Small(0), Small(1), Small(2), Small(19), PowerOfTwo(25), Add(PowerOfTwo(25), Small(1))};
    for (int edge : kLimbEdges) {
        out.push_back(Subtract(PowerOfTwo(edge), Small(1)));
        out.push_back(PowerOfTwo(edge));
        out.push_back(Add(PowerOfTwo(edge), Small(1)));
    }
    // Every second limb full, the others empty.
    Number alternate{};
    for (int i = 0; i < 10; i += 2) {
        const int start = i == 0 ? 0 : kLimbEdges[i - 1];
        alternate = Add(alternate, Subtract(PowerOfTwo(kLimbEdges[i]), PowerOfTwo(start)));
    }
    out.push_back(alternate);
    out.push_back(PowerOfTwo(254));
    out.push_back(Subtract(kP, Small(1)));
    out.push_back(kP);
    out.push_back(Add(kP, Small(1)));
    out.push_back(Subtract(PowerOfTwo(255), Small(1)));
    return out;
}

// p + k comes out as k: these are the values only the final reduction
// brings below p, as no random input does.
TEST(Ed25519Field, ValuesFromPUpEncodeReduced) {
    for (uint32_t k = 0; k < 19; ++k) {
        SCOPED_TRACE("p + " + std::to_string(k));
        const Fe f = ToFe(Add(kP, Small(k)));
        EXPECT_EQ(Encode(f), ToEncoding(Small(k)));
        EXPECT_EQ(ed25519::FeIsZero(f), k == 0);
        EXPECT_EQ(ed25519::FeIsOdd(f), (k & 1) == 1);
    }
}

TEST(Ed25519Field, EncodingRoundTripsAtTheEdges) {
    std::vector<Number> values = Operands();
    // The top bit of an encoding is the sign of x, not part of y.
    values.push_back(Add(kP, PowerOfTwo(255)));
    values.push_back(Subtract(Multiply(PowerOfTwo(128), PowerOfTwo(128)), Small(1)));
    for (const Number &value : values) {
        SCOPED_TRACE(Hex(value));
        Number low = value;
        low[7] &= 0x7fffffff;
        const Number expected = ModP(low);
        const Fe f = ToFe(value);
        EXPECT_EQ(Encode(f), ToEncoding(expected));
        EXPECT_EQ(ed25519::FeIsZero(f), expected == Small(0));
        EXPECT_EQ(ed25519::FeIsOdd(f), (expected[0] & 1) == 1);
    }
}

// Every pair of edge values through each operation, and through a chain of
// them, whose inputs are carried results rather than fresh encodings (a
// limb may then be negative or a bit over its width).
TEST(Ed25519Field, OperationsMatchTheReference) {
    const std::vector<Number> operands = Operands();
    for (const Number &a : operands) {
        for (const Number &b : operands) {
            SCOPED_TRACE(Hex(a) + ", " + Hex(b));
            const Fe fa = ToFe(a), fb = ToFe(b);
            const Fe sum = ed25519::FeAdd(fa, fb), difference = ed25519::FeSub(fa, fb);
            EXPECT_EQ(Encode(sum), ToEncoding(ModP(Add(a, b))));
            EXPECT_EQ(Encode(difference), ToEncoding(SubtractModP(a, b)));
            EXPECT_EQ(Encode(ed25519::FeMul(fa, fb)), ToEncoding(ModP(Multiply(a, b))));
            // (a + b)(a - b) = a^2 - b^2.
            EXPECT_EQ(Encode(ed25519::FeMul(sum, difference)),
                      ToEncoding(SubtractModP(ModP(Multiply(a, a)), ModP(Multiply(b, b)))));
        }
        SCOPED_TRACE(Hex(a));
        EXPECT_EQ(Encode(ed25519::FeSquare(ToFe(a))), ToEncoding(ModP(Multiply(a, a))));
    }
}

}  // namespace
