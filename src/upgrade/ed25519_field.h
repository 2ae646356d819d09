// Arithmetic modulo p = 2^255 - 19, for checking Ed25519 signatures.
// Nothing secret is ever computed with it, so it branches and returns
// early wherever that is simpler.
#pragma once

#include <cstdint>

namespace ed25519 {

// Ten signed limbs of 26 and 25 bits in turn (radix 2^25.5): limb i
// counts 2^ceil(25.5 i). A product of two limbs fits 64 bits with room
// for the ten of them summed, so a 32-bit CPU needs only its 32x32->64
// multiply. Every operation leaves its result carried (each limb within
// a bit of its width), which is what every operation expects.
struct Fe {
    int32_t v[10];
};

inline constexpr int kFeBytes = 32;

Fe FeFromInt(int32_t n);
// The 255 low bits of s, little-endian; the top bit is ignored.
Fe FeFromBytes(const unsigned char s[kFeBytes]);
// The value reduced to [0, p), little-endian.
void FeToBytes(unsigned char s[kFeBytes], const Fe &f);

Fe FeAdd(const Fe &f, const Fe &g);
Fe FeSub(const Fe &f, const Fe &g);
Fe FeNeg(const Fe &f);
Fe FeMul(const Fe &f, const Fe &g);
Fe FeSquare(const Fe &f);
// f raised to the 256-bit little-endian exponent e.
Fe FePow(const Fe &f, const unsigned char e[kFeBytes]);
Fe FeInvert(const Fe &f);
// f^((p-5)/8), the exponent of square roots modulo p.
Fe FePowPMinus5Over8(const Fe &f);

bool FeIsZero(const Fe &f);
bool FeEqual(const Fe &f, const Fe &g);
// The low bit of the reduced value: the sign of a coordinate in an encoding.
bool FeIsOdd(const Fe &f);

}  // namespace ed25519
