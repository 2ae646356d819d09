#include "upgrade/ed25519_field.h"

#include <cstring>

namespace ed25519 {

namespace {

constexpr int kLimbs = 10;

constexpr int Width(int limb) { return (limb & 1) ? 25 : 26; }

// Brings every limb back within its width, in [0, 2^width) but for limb 1,
// which may keep a few bits more or a small negative value; 2^255 is 19
// modulo p, so what leaves the top limb comes back at the bottom times 19.
// Shifts of negative numbers are arithmetic (floor division) in C++20.
Fe Carry(int64_t t[kLimbs]) {
    for (int i = 0; i < kLimbs; ++i) {
        const int64_t c = t[i] >> Width(i);
        t[i] -= c * (int64_t{1} << Width(i));
        if (i + 1 < kLimbs) {
            t[i + 1] += c;
        } else {
            t[0] += 19 * c;
        }
    }
    const int64_t c = t[0] >> Width(0);
    t[0] -= c * (int64_t{1} << Width(0));
    t[1] += c;
    Fe h;
    for (int i = 0; i < kLimbs; ++i) h.v[i] = static_cast<int32_t>(t[i]);
    return h;
}

}  // namespace

Fe FeFromInt(int32_t n) {
    Fe h{};
    h.v[0] = n;
    return h;
}

Fe FeFromBytes(const unsigned char s[kFeBytes]) {
    Fe h;
    int position = 0;
    for (int i = 0; i < kLimbs; ++i) {
        // A limb spans at most four bytes from the one its first bit is in.
        const int first = position / 8;
        uint64_t bits = 0;
        for (int b = 3; b >= 0; --b) {
            if (first + b < kFeBytes) bits = bits << 8 | s[first + b];
            else bits <<= 8;
        }
        bits >>= position % 8;
        h.v[i] = static_cast<int32_t>(bits & ((uint64_t{1} << Width(i)) - 1));
        position += Width(i);
    }
    return h;
}

void FeToBytes(unsigned char s[kFeBytes], const Fe &f) {
    int64_t t[kLimbs];
    for (int i = 0; i < kLimbs; ++i) t[i] = f.v[i];
    const Fe carried = Carry(t);
    for (int i = 0; i < kLimbs; ++i) t[i] = carried.v[i];
    // The value v is now in [-p, 2p). q = floor((v + 19) / 2^255) is
    // floor(v / p) over that range, found by carrying 19 up the limbs;
    // v - q p = v + 19 q - q 2^255 is then in [0, p).
    int64_t q = 19;
    for (int i = 0; i < kLimbs; ++i) q = (t[i] + q) >> Width(i);
    t[0] += 19 * q;
    for (int i = 0; i < kLimbs; ++i) {
        const int64_t c = t[i] >> Width(i);
        t[i] -= c * (int64_t{1} << Width(i));
        if (i + 1 < kLimbs) t[i + 1] += c;  // the top limb's carry is the q 2^255 taken off
    }
    std::memset(s, 0, kFeBytes);
    int position = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const uint64_t bits = static_cast<uint64_t>(t[i]) << (position % 8);
        for (int b = 0; b < 5 && position / 8 + b < kFeBytes; ++b) {
            s[position / 8 + b] |= static_cast<unsigned char>(bits >> (8 * b));
        }
        position += Width(i);
    }
}

Fe FeAdd(const Fe &f, const Fe &g) {
    int64_t t[kLimbs];
    for (int i = 0; i < kLimbs; ++i) t[i] = int64_t{f.v[i]} + g.v[i];
    return Carry(t);
}

Fe FeSub(const Fe &f, const Fe &g) {
    int64_t t[kLimbs];
    for (int i = 0; i < kLimbs; ++i) t[i] = int64_t{f.v[i]} - g.v[i];
    return Carry(t);
}

Fe FeNeg(const Fe &f) { return FeSub(FeFromInt(0), f); }

Fe FeMul(const Fe &f, const Fe &g) {
    // Limb i times limb j counts 2^(ceil(25.5 i) + ceil(25.5 j)): twice
    // the weight of limb i + j when both are odd, and 2^255 = 19 times
    // the weight of limb i + j - 10 past the top. Inputs are carried, so
    // 2 f and 19 g still fit 32 bits and every sum fits 63.
    int32_t g19[kLimbs];
    for (int j = 0; j < kLimbs; ++j) g19[j] = 19 * g.v[j];
    int64_t t[kLimbs] = {};
    for (int i = 0; i < kLimbs; ++i) {
        const int32_t fi = f.v[i];
        const int32_t fi2 = (i & 1) ? 2 * fi : fi;
        for (int j = 0; j < kLimbs; ++j) {
            const int32_t a = (j & 1) ? fi2 : fi;
            if (i + j < kLimbs) {
                t[i + j] += int64_t{a} * g.v[j];
            } else {
                t[i + j - kLimbs] += int64_t{a} * g19[j];
            }
        }
    }
    return Carry(t);
}

// FeMul's sum with g = f, each product of two different limbs taken once
// and doubled: 55 products instead of 100, and the sums are FeMul's own.
Fe FeSquare(const Fe &f) {
    int32_t f19[kLimbs];
    for (int j = 0; j < kLimbs; ++j) f19[j] = 19 * f.v[j];
    int64_t t[kLimbs] = {};
    for (int i = 0; i < kLimbs; ++i) {
        const int64_t fi = f.v[i];
        for (int j = i; j < kLimbs; ++j) {
            int64_t product = fi * (i + j < kLimbs ? f.v[j] : f19[j]);
            if (i & j & 1) product *= 2;
            if (j != i) product *= 2;
            t[i + j < kLimbs ? i + j : i + j - kLimbs] += product;
        }
    }
    return Carry(t);
}

Fe FePow(const Fe &f, const unsigned char e[kFeBytes]) {
    Fe r = FeFromInt(1);
    for (int bit = 8 * kFeBytes - 1; bit >= 0; --bit) {
        r = FeSquare(r);
        if ((e[bit / 8] >> (bit % 8)) & 1) r = FeMul(r, f);
    }
    return r;
}

namespace {

Fe SquareTimes(Fe f, int times) {
    while (times-- > 0) f = FeSquare(f);
    return f;
}

// f^(2^250 - 1) by an addition chain: with it either exponent below takes
// about 250 squarings and 11 multiplications, against about 500
// operations bit by bit. *f11 receives f^11 on the way.
Fe PowTwo250MinusOne(const Fe &f, Fe *f11) {
    const Fe f2 = FeSquare(f);
    const Fe f9 = FeMul(SquareTimes(f2, 2), f);
    *f11 = FeMul(f9, f2);
    const Fe e5 = FeMul(FeSquare(*f11), f9);         // 2^5 - 1
    const Fe e10 = FeMul(SquareTimes(e5, 5), e5);     // 2^10 - 1
    const Fe e20 = FeMul(SquareTimes(e10, 10), e10);  // 2^20 - 1
    const Fe e40 = FeMul(SquareTimes(e20, 20), e20);  // 2^40 - 1
    const Fe e50 = FeMul(SquareTimes(e40, 10), e10);  // 2^50 - 1
    const Fe e100 = FeMul(SquareTimes(e50, 50), e50);
    const Fe e200 = FeMul(SquareTimes(e100, 100), e100);
    return FeMul(SquareTimes(e200, 50), e50);  // 2^250 - 1
}

}  // namespace

// p - 2 = 2^255 - 21 = (2^250 - 1) 2^5 + 11.
Fe FeInvert(const Fe &f) {
    Fe f11;
    const Fe e250 = PowTwo250MinusOne(f, &f11);
    return FeMul(SquareTimes(e250, 5), f11);
}

// (p - 5) / 8 = 2^252 - 3 = (2^250 - 1) 2^2 + 1.
Fe FePowPMinus5Over8(const Fe &f) {
    Fe f11;
    const Fe e250 = PowTwo250MinusOne(f, &f11);
    return FeMul(SquareTimes(e250, 2), f);
}

bool FeIsZero(const Fe &f) {
    unsigned char s[kFeBytes];
    FeToBytes(s, f);
    unsigned char any = 0;
    for (unsigned char b : s) any |= b;
    return any == 0;
}

bool FeEqual(const Fe &f, const Fe &g) { return FeIsZero(FeSub(f, g)); }

bool FeIsOdd(const Fe &f) {
    unsigned char s[kFeBytes];
    FeToBytes(s, f);
    return s[0] & 1;
}

}  // namespace ed25519
