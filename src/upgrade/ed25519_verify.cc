#include "upgrade/ed25519_verify.h"

#include <cstdint>
#include <cstring>

#include "common/sha512.h"
#include "upgrade/ed25519_field.h"

// The curve -x^2 + y^2 = 1 + d x^2 y^2 over GF(p), points in extended
// coordinates (X : Y : Z : T) with x = X/Z, y = Y/Z, x y = T/Z, and the
// addition and doubling formulas for a = -1 of Hisil, Wong, Carter and
// Dawson ("Twisted Edwards curves revisited", 2008).

namespace ed25519 {
namespace {

constexpr int kScalarBytes = 32;
// Width of the signed windows: odd multiples up to 15 P are kept, 8 points.
constexpr int kWindow = 5;
constexpr int kTableSize = 1 << (kWindow - 2);
// A 256-bit scalar in windows of kWindow bits can carry one digit past its top.
constexpr int kDigits = 8 * kScalarBytes + kWindow;

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr unsigned char kOrder[kScalarBytes] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};
// The base point's encoding: y = 4/5, x even.
constexpr unsigned char kBase[kFeBytes] = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
};
// The exponent (p - 1) / 4, little-endian: sqrt(-1) = 2^((p-1)/4).
constexpr unsigned char kPMinus1Over4[kFeBytes] = {
    0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f,
};

// The constants are derived rather than written out: d = -121665/121666.
struct Curve {
    Fe d;
    Fe d2;
    Fe sqrtMinus1;
};

Curve MakeCurve() {
    Curve c;
    c.d = FeMul(FeNeg(FeFromInt(121665)), FeInvert(FeFromInt(121666)));
    c.d2 = FeAdd(c.d, c.d);
    c.sqrtMinus1 = FePow(FeFromInt(2), kPMinus1Over4);
    return c;
}

struct Point {
    Fe X, Y, Z, T;
};

// A point readied for adding: (Y + X, Y - X, 2 Z, 2 d T).
struct Cached {
    Fe yPlusX, yMinusX, z2, t2d;
};

Point Identity() { return {FeFromInt(0), FeFromInt(1), FeFromInt(1), FeFromInt(0)}; }

bool IsIdentity(const Point &p) { return FeIsZero(p.X) && FeEqual(p.Y, p.Z); }

Cached ToCached(const Point &p, const Curve &c) {
    return {FeAdd(p.Y, p.X), FeSub(p.Y, p.X), FeAdd(p.Z, p.Z), FeMul(p.T, c.d2)};
}

Cached Negated(const Cached &q) { return {q.yMinusX, q.yPlusX, q.z2, FeNeg(q.t2d)}; }

Point Add(const Point &p, const Cached &q) {
    const Fe a = FeMul(FeSub(p.Y, p.X), q.yMinusX);
    const Fe b = FeMul(FeAdd(p.Y, p.X), q.yPlusX);
    const Fe cc = FeMul(p.T, q.t2d);
    const Fe d = FeMul(p.Z, q.z2);
    const Fe e = FeSub(b, a), f = FeSub(d, cc), g = FeAdd(d, cc), h = FeAdd(b, a);
    return {FeMul(e, f), FeMul(g, h), FeMul(f, g), FeMul(e, h)};
}

Point Double(const Point &p) {
    const Fe a = FeSquare(p.X);
    const Fe b = FeSquare(p.Y);
    const Fe zz = FeSquare(p.Z);
    const Fe cc = FeAdd(zz, zz);
    const Fe e = FeSub(FeSub(FeSquare(FeAdd(p.X, p.Y)), a), b);
    const Fe g = FeSub(b, a);
    const Fe f = FeSub(g, cc);
    const Fe h = FeNeg(FeAdd(a, b));
    return {FeMul(e, f), FeMul(g, h), FeMul(f, g), FeMul(e, h)};
}

// RFC 8032 5.1.3. y must already be known to be below p.
bool Decode(Point *p, const unsigned char s[kFeBytes], const Curve &c) {
    const Fe one = FeFromInt(1);
    const Fe y = FeFromBytes(s);
    const Fe yy = FeSquare(y);
    const Fe u = FeSub(yy, one);
    const Fe v = FeAdd(FeMul(c.d, yy), one);
    // x = u v^3 (u v^7)^((p-5)/8) is a square root of u/v, or of -u/v.
    const Fe v3 = FeMul(FeSquare(v), v);
    const Fe v7 = FeMul(FeSquare(v3), v);
    Fe x = FeMul(FeMul(u, v3), FePowPMinus5Over8(FeMul(u, v7)));
    const Fe vxx = FeMul(v, FeSquare(x));
    if (!FeEqual(vxx, u)) {
        if (!FeEqual(vxx, FeNeg(u))) return false;
        x = FeMul(x, c.sqrtMinus1);
    }
    const bool sign = s[kFeBytes - 1] >> 7;
    if (FeIsZero(x) && sign) return false;
    if (FeIsOdd(x) != sign) x = FeNeg(x);
    *p = {x, y, one, FeMul(x, y)};
    return true;
}

void Encode(unsigned char s[kFeBytes], const Point &p) {
    const Fe zInverse = FeInvert(p.Z);
    const Fe x = FeMul(p.X, zInverse);
    FeToBytes(s, FeMul(p.Y, zInverse));
    if (FeIsOdd(x)) s[kFeBytes - 1] |= 0x80;
}

bool HasSmallOrder(const Point &p) { return IsIdentity(Double(Double(Double(p)))); }

// Deriving them costs as much as a third of a check, so it is done once.
struct Constants {
    Curve curve;
    Point base;
};

const Constants &TheConstants() {
    static const Constants constants = [] {
        Constants k;
        k.curve = MakeCurve();
        Decode(&k.base, kBase, k.curve);
        return k;
    }();
    return constants;
}

// Little-endian byte strings of equal length, as numbers.
bool Below(const unsigned char *a, const unsigned char *b, int size) {
    for (int i = size - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

// The 512-bit little-endian number modulo L, one bit at a time from the
// top: r < L before each step, so 2 r + bit < 2 L needs at most one
// subtraction. Slow next to the point arithmetic only in theory.
void ReduceModOrder(unsigned char out[kScalarBytes], const unsigned char in[2 * kScalarBytes]) {
    constexpr int kWords = kScalarBytes / 4;
    uint32_t order[kWords];
    for (int i = 0; i < kWords; ++i) {
        order[i] = uint32_t{kOrder[4 * i]} | uint32_t{kOrder[4 * i + 1]} << 8 |
                   uint32_t{kOrder[4 * i + 2]} << 16 | uint32_t{kOrder[4 * i + 3]} << 24;
    }
    uint32_t r[kWords] = {};
    for (int bit = 16 * kScalarBytes - 1; bit >= 0; --bit) {
        // L < 2^253, so 2 r + 1 < 2^254 never leaves the top word.
        for (int i = kWords - 1; i > 0; --i) r[i] = r[i] << 1 | r[i - 1] >> 31;
        r[0] = r[0] << 1 | ((in[bit / 8] >> (bit % 8)) & 1);
        bool atLeast = true;
        for (int i = kWords - 1; i >= 0; --i) {
            if (r[i] != order[i]) {
                atLeast = r[i] > order[i];
                break;
            }
        }
        if (!atLeast) continue;
        uint32_t borrow = 0;
        for (int i = 0; i < kWords; ++i) {
            const uint64_t diff = uint64_t{r[i]} - order[i] - borrow;
            r[i] = static_cast<uint32_t>(diff);
            borrow = static_cast<uint32_t>(diff >> 63);
        }
    }
    for (int i = 0; i < kScalarBytes; ++i) out[i] = static_cast<unsigned char>(r[i / 4] >> (8 * (i % 4)));
}

// The scalar as signed odd digits below 2^(kWindow-1) in magnitude, each
// followed by at least kWindow - 1 zeros: sum digits[i] 2^i equals it.
void SignedWindows(signed char digits[kDigits], const unsigned char s[kScalarBytes]) {
    auto bit = [&](int i) { return i < 8 * kScalarBytes ? (s[i / 8] >> (i % 8)) & 1 : 0; };
    std::memset(digits, 0, kDigits);
    int carry = 0;
    for (int i = 0; i < kDigits;) {
        if (bit(i) == carry) {  // even here: a zero digit, the carry moves on
            ++i;
            continue;
        }
        int window = carry;
        for (int b = 0; b < kWindow; ++b) window += bit(i + b) << b;
        if (window >= 1 << (kWindow - 1)) {
            digits[i] = static_cast<signed char>(window - (1 << kWindow));
            carry = 1;
        } else {
            digits[i] = static_cast<signed char>(window);
            carry = 0;
        }
        i += kWindow;
    }
}

// P, 3 P, 5 P, ... (2 kTableSize - 1) P.
void OddMultiples(Cached table[kTableSize], const Point &p, const Curve &c) {
    const Cached twice = ToCached(Double(p), c);
    Point multiple = p;
    table[0] = ToCached(p, c);
    for (int i = 1; i < kTableSize; ++i) {
        multiple = Add(multiple, twice);
        table[i] = ToCached(multiple, c);
    }
}

void AddDigit(Point *r, const Cached table[kTableSize], signed char digit) {
    if (digit > 0) *r = Add(*r, table[digit / 2]);
    if (digit < 0) *r = Add(*r, Negated(table[-digit / 2]));
}

// [a] P + [b] Q, neither scalar secret.
Point DoubleScalarMultiply(const unsigned char a[kScalarBytes], const Point &p, const unsigned char b[kScalarBytes],
                           const Point &q, const Curve &c) {
    signed char aDigits[kDigits], bDigits[kDigits];
    SignedWindows(aDigits, a);
    SignedWindows(bDigits, b);
    Cached pTable[kTableSize], qTable[kTableSize];
    OddMultiples(pTable, p, c);
    OddMultiples(qTable, q, c);
    int top = kDigits - 1;
    while (top >= 0 && aDigits[top] == 0 && bDigits[top] == 0) --top;
    Point r = Identity();
    for (int i = top; i >= 0; --i) {
        r = Double(r);
        AddDigit(&r, pTable, aDigits[i]);
        AddDigit(&r, qTable, bDigits[i]);
    }
    return r;
}

}  // namespace
}  // namespace ed25519

bool Ed25519_Verify(const unsigned char signature[ED25519_SIGNATURE_SIZE], const unsigned char *message,
                    size_t length, const unsigned char publicKey[ED25519_PUBLIC_KEY_SIZE]) {
    using namespace ed25519;
    const unsigned char *encodedR = signature;
    const unsigned char *s = signature + kFeBytes;
    if (!Below(s, kOrder, kScalarBytes)) return false;

    // A's y, sign bit aside, must be below p = 2^255 - 19.
    unsigned char y[kFeBytes];
    std::memcpy(y, publicKey, kFeBytes);
    y[kFeBytes - 1] &= 0x7f;
    static constexpr unsigned char kP[kFeBytes] = {
        0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f,
    };
    if (!Below(y, kP, kFeBytes)) return false;

    const Constants &constants = TheConstants();
    const Curve &curve = constants.curve;
    Point a;
    if (!Decode(&a, publicKey, curve) || HasSmallOrder(a)) return false;

    // k = SHA-512(R || A || M) mod L.
    unsigned char digest[COMMON_SHA512_DIGEST_LEN];
    CommonSha512 hash;
    Common_Sha512_Init(&hash);
    Common_Sha512_Update(&hash, encodedR, kFeBytes);
    Common_Sha512_Update(&hash, publicKey, ED25519_PUBLIC_KEY_SIZE);
    Common_Sha512_Update(&hash, message, length);
    Common_Sha512_Final(&hash, digest);
    unsigned char k[kScalarBytes];
    ReduceModOrder(k, digest);

    const Point minusA = {FeNeg(a.X), a.Y, a.Z, FeNeg(a.T)};
    const Point check = DoubleScalarMultiply(s, constants.base, k, minusA, curve);
    unsigned char encodedCheck[kFeBytes];
    Encode(encodedCheck, check);
    // R is compared as bytes, so a non-canonical or undecodable R never
    // matches; equal, R is the check point, whose order is then tested.
    return std::memcmp(encodedCheck, encodedR, kFeBytes) == 0 && !HasSmallOrder(check);
}
