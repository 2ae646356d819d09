#include "common/sha512.h"

#include <cstring>

// The rounds are unrolled eight at a time with the working variables
// renamed instead of shifted: after eight rounds every variable is back
// in its place, so no round moves a word. The message schedule is a
// window of sixteen words, expanded in place after every sixteen rounds.
// Unrolling further gains nothing measurable and costs much code on a
// 32-bit CPU, where every 64-bit operation takes several instructions.
// Words are loaded big-endian by shifts, which compilers turn into one
// load and a byte swap where the CPU has them and which is right on
// either byte order.

namespace {

constexpr uint64_t kInitial[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

constexpr uint64_t kRound[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

inline uint64_t LoadBe64(const unsigned char *p) {
    return static_cast<uint64_t>(p[0]) << 56 | static_cast<uint64_t>(p[1]) << 48 |
           static_cast<uint64_t>(p[2]) << 40 | static_cast<uint64_t>(p[3]) << 32 |
           static_cast<uint64_t>(p[4]) << 24 | static_cast<uint64_t>(p[5]) << 16 |
           static_cast<uint64_t>(p[6]) << 8 | static_cast<uint64_t>(p[7]);
}

inline void StoreBe64(unsigned char *p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t BigSigma0(uint64_t x) { return Rotr(x, 28) ^ Rotr(x, 34) ^ Rotr(x, 39); }
inline uint64_t BigSigma1(uint64_t x) { return Rotr(x, 14) ^ Rotr(x, 18) ^ Rotr(x, 41); }
inline uint64_t SmallSigma0(uint64_t x) { return Rotr(x, 1) ^ Rotr(x, 8) ^ (x >> 7); }
inline uint64_t SmallSigma1(uint64_t x) { return Rotr(x, 19) ^ Rotr(x, 61) ^ (x >> 6); }
// Ch in the form with one operation less than the textbook one; Maj is
// written out in the round, where it shares a term with the next round.
inline uint64_t Choose(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }

// One round; i is the round's index within a group of eight, w8 and k8
// the group's schedule words and constants.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, i)                                   \
    do {                                                                          \
        const uint64_t t1 = h + BigSigma1(e) + Choose(e, f, g) + k8[i] + w8[i];   \
        const uint64_t ab = a ^ b;                                                \
        d += t1;                                                                  \
        h = t1 + BigSigma0(a) + (b ^ (ab & bc));                                  \
        bc = ab;                                                                  \
    } while (0)
#define SHA512_EIGHT_ROUNDS()                       \
    do {                                            \
        SHA512_ROUND(a, b, c, d, e, f, g, h, 0);    \
        SHA512_ROUND(h, a, b, c, d, e, f, g, 1);    \
        SHA512_ROUND(g, h, a, b, c, d, e, f, 2);    \
        SHA512_ROUND(f, g, h, a, b, c, d, e, 3);    \
        SHA512_ROUND(e, f, g, h, a, b, c, d, 4);    \
        SHA512_ROUND(d, e, f, g, h, a, b, c, 5);    \
        SHA512_ROUND(c, d, e, f, g, h, a, b, 6);    \
        SHA512_ROUND(b, c, d, e, f, g, h, a, 7);    \
    } while (0)

void Compress(uint64_t state[8], const unsigned char *block, size_t blocks) {
    uint64_t w[16];
    for (; blocks > 0; --blocks, block += COMMON_SHA512_BLOCK_LEN) {
        for (int i = 0; i < 16; ++i) w[i] = LoadBe64(block + 8 * i);
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        const uint64_t *k = kRound;
        // Majority(a, b, c) is b ^ ((a ^ b) & (b ^ c)), and one round's
        // a ^ b is the next round's b ^ c.
        uint64_t bc = b ^ c;
        for (;;) {
            for (int half = 0; half < 16; half += 8) {
                const uint64_t *const w8 = w + half;
                const uint64_t *const k8 = k + half;
                SHA512_EIGHT_ROUNDS();
            }
            k += 16;
            if (k == kRound + 80) break;
            // The next sixteen words, in place and in order: each reads
            // the words 2, 7, 15 and 16 back, new or old as they fall.
            for (int i = 0; i < 16; ++i) {
                w[i] += SmallSigma1(w[(i + 14) & 15]) + w[(i + 9) & 15] + SmallSigma0(w[(i + 1) & 15]);
            }
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef SHA512_EIGHT_ROUNDS
#undef SHA512_ROUND

}  // namespace

void Common_Sha512_Init(CommonSha512 *ctx) {
    std::memcpy(ctx->state, kInitial, sizeof kInitial);
    ctx->bytes = 0;
}

void Common_Sha512_Update(CommonSha512 *ctx, const void *data, size_t len) {
    if (len == 0) return;
    const unsigned char *in = static_cast<const unsigned char *>(data);
    size_t used = static_cast<size_t>(ctx->bytes % COMMON_SHA512_BLOCK_LEN);
    ctx->bytes += len;
    if (used > 0) {
        const size_t take = len < COMMON_SHA512_BLOCK_LEN - used ? len : COMMON_SHA512_BLOCK_LEN - used;
        std::memcpy(ctx->buffer + used, in, take);
        in += take;
        len -= take;
        used += take;
        if (used < COMMON_SHA512_BLOCK_LEN) return;
        Compress(ctx->state, ctx->buffer, 1);
    }
    const size_t whole = len / COMMON_SHA512_BLOCK_LEN;
    Compress(ctx->state, in, whole);
    in += whole * COMMON_SHA512_BLOCK_LEN;
    std::memcpy(ctx->buffer, in, len - whole * COMMON_SHA512_BLOCK_LEN);
}

void Common_Sha512_Final(CommonSha512 *ctx, unsigned char digest[COMMON_SHA512_DIGEST_LEN]) {
    // The padding: a one bit, zeros, and the length in bits as a 128-bit
    // number in the block's last 16 bytes; a block with fewer than 17
    // bytes free spills the length into one more block.
    const size_t used = static_cast<size_t>(ctx->bytes % COMMON_SHA512_BLOCK_LEN);
    ctx->buffer[used] = 0x80;
    if (used + 1 > COMMON_SHA512_BLOCK_LEN - 16) {
        std::memset(ctx->buffer + used + 1, 0, COMMON_SHA512_BLOCK_LEN - used - 1);
        Compress(ctx->state, ctx->buffer, 1);
        std::memset(ctx->buffer, 0, COMMON_SHA512_BLOCK_LEN - 16);
    } else {
        std::memset(ctx->buffer + used + 1, 0, COMMON_SHA512_BLOCK_LEN - 16 - used - 1);
    }
    StoreBe64(ctx->buffer + COMMON_SHA512_BLOCK_LEN - 16, ctx->bytes >> 61);
    StoreBe64(ctx->buffer + COMMON_SHA512_BLOCK_LEN - 8, ctx->bytes << 3);
    Compress(ctx->state, ctx->buffer, 1);
    for (int i = 0; i < 8; ++i) StoreBe64(digest + 8 * i, ctx->state[i]);
}

void Common_Sha512_Simply(const void *data, size_t len, unsigned char digest[COMMON_SHA512_DIGEST_LEN]) {
    CommonSha512 ctx;
    Common_Sha512_Init(&ctx);
    Common_Sha512_Update(&ctx, data, len);
    Common_Sha512_Final(&ctx, digest);
}
