/*
 * Computes MD5 digests either in one call through Common_Md5_Simply or incrementally through a
 * handle: Create, any number of Append calls, Finish, Destroy. Update keeps a partial 64-byte
 * block in CommonMd5 and passes whole blocks to Transform, which runs the four unrolled rounds.
 * Final pads, appends the bit length and writes the state out little-endian. The handle is the
 * address of the CommonMd5 placed first in CommonMd5Context, so Context can convert it back and
 * check tag and magic. After Finish the digest is cached and further Append calls fail.
 */
#include "common/md5.h"

#include <cstdint>
#include <cstring>

#include "common/memory.h"

// RFC 1321. The rounds are unrolled with the constants inline; F and G use
// the forms with one operation less than the textbook ones, and G adds
// instead of or-ing so that both halves can be computed in parallel.
struct CommonMd5 {
    // bytes counts all input so far; its value mod 64 is how many bytes of buffer hold an
    // unfinished block.
    uint32_t state[4];
    uint64_t bytes;
    unsigned char buffer[64];
};

namespace {
constexpr uint32_t kMd5Magic = 0x4d443521;  // "MD5!"
}

// The context behind a handle: the tag and magic let foreign handles be
// refused; a finished context keeps answering with its digest.
struct CommonMd5Context {
    // md5 must stay the first member: the handle given out is its address, and Context converts
    // that back into the enclosing context.
    CommonMd5 md5;
    const CommonMd5Context *tag;
    uint32_t magic;
    bool finished;
    unsigned char digest[COMMON_MD5_DIGEST_LEN];
};

namespace {

constexpr size_t kBlock = 64;

// Reads four bytes as a little-endian word on any host; memcpy avoids an unaligned load from the
// caller's data.
inline uint32_t Load32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Writes byte by byte, so the output is little-endian whatever the host order.
inline void Store32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// n is between 4 and 23 at every call here, never 0, so the right shift stays below 32.
inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Each step adds the round function, one message word and one constant to a, rotates it, and adds
// b; the callers rotate the roles of a..d between steps.
#define MD5_STEP(f, a, b, c, d, x, t, s)     \
    do {                                     \
        (a) += f((b), (c), (d)) + (x) + (t); \
        (a) = Rotl((a), (s)) + (b);          \
    } while (0)

// Hashes blocks consecutive 64-byte blocks, carrying a..d from one block to the next and adding
// the values saved before each block; state is written back once at the end.
void Transform(uint32_t state[4], const unsigned char *data, size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, data += kBlock) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = Load32(data + 4 * i);
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

void Init(CommonMd5 *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bytes = 0;
}

void Update(CommonMd5 *ctx, const unsigned char *data, size_t len) {
    // Example: with 60 bytes buffered and len 10, take is 4, so the buffer is completed and
    // hashed, and the other 6 bytes start the next buffer. With len 3 instead, all 3 are copied
    // and nothing is hashed.
    size_t used = static_cast<size_t>(ctx->bytes % kBlock);
    ctx->bytes += len;
    if (used) {
        size_t take = kBlock - used;
        if (len < take) {
            std::memcpy(ctx->buffer + used, data, len);
            return;
        }
        std::memcpy(ctx->buffer + used, data, take);
        Transform(ctx->state, ctx->buffer, 1);
        data += take;
        len -= take;
    }
    // Whole blocks straight from the caller's memory.
    if (len >= kBlock) {
        Transform(ctx->state, data, len / kBlock);
        // Example: len 150 hashes 2 blocks, advances data by 128 and leaves 22 bytes to buffer.
        data += len - len % kBlock;
        len %= kBlock;
    }
    if (len) std::memcpy(ctx->buffer, data, len);
}

void Final(CommonMd5 *ctx, unsigned char *digest) {
    // The length is taken before padding, and padding does not change bytes.
    const uint64_t bits = ctx->bytes * 8;
    size_t used = static_cast<size_t>(ctx->bytes % kBlock);
    // used is at most 63 here, so the first padding byte always fits.
    ctx->buffer[used++] = 0x80;
    // If fewer than 8 bytes are left for the length, this block is closed and the length goes into
    // an extra block. Example: 56 bytes buffered make used 57 after the marker, so two blocks are
    // hashed, while 55 make used 56, which fits.
    if (used > kBlock - 8) {
        std::memset(ctx->buffer + used, 0, kBlock - used);
        Transform(ctx->state, ctx->buffer, 1);
        used = 0;
    }
    std::memset(ctx->buffer + used, 0, kBlock - 8 - used);
    // The bit count goes into the last 8 bytes, low word first, each word little-endian.
    Store32(ctx->buffer + 56, static_cast<uint32_t>(bits));
    Store32(ctx->buffer + 60, static_cast<uint32_t>(bits >> 32));
    Transform(ctx->state, ctx->buffer, 1);

    for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, ctx->state[i]);
}

// hex needs 2 * COMMON_MD5_DIGEST_LEN + 1 bytes, high nibble first for each byte.
void ToHex(const unsigned char *digest, char *hex) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < COMMON_MD5_DIGEST_LEN; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    hex[2 * COMMON_MD5_DIGEST_LEN] = 0;
}

}  // namespace

namespace {
// Accepts only a pointer whose context points at itself and holds the magic; null gives null.
CommonMd5Context *Context(CommonMd5Handle handle) {
    auto *context = reinterpret_cast<CommonMd5Context *>(handle);
    return (context && context->tag == context && context->magic == kMd5Magic) ? context : nullptr;
}
}  // namespace

int Common_Md5_Create(CommonMd5Handle *out) {
    if (!out) return -1;
    auto *context = static_cast<CommonMd5Context *>(
        Common_Malloc(sizeof(CommonMd5Context), nullptr, "Common_Md5_Create", __LINE__));
    if (!context) return -1;
    Init(&context->md5);
    context->tag = context;
    context->magic = kMd5Magic;
    context->finished = false;
    *out = &context->md5;
    return 0;
}

int Common_Md5_Append(CommonMd5Handle handle, const void *data, int len) {
    CommonMd5Context *context = Context(handle);
    // A finished context refuses more data with -1, while a null or empty input is a no-op that
    // returns 0.
    if (!context || context->finished) return -1;
    if (len <= 0 || !data) return 0;
    Update(&context->md5, static_cast<const unsigned char *>(data), static_cast<size_t>(len));
    return 0;
}

int Common_Md5_Finish(CommonMd5Handle handle, unsigned char *digest, char *hex) {
    CommonMd5Context *context = Context(handle);
    if (!context) return -1;
    // Final runs once, because it overwrites state and buffer; later calls copy the cached digest.
    if (!context->finished) {
        Final(&context->md5, context->digest);
        context->finished = true;
    }
    // Both outputs are optional; with neither the call still finishes the hash.
    if (digest) std::memcpy(digest, context->digest, COMMON_MD5_DIGEST_LEN);
    if (hex) ToHex(context->digest, hex);
    return 0;
}

int Common_Md5_Destroy(CommonMd5Handle *handle) {
    if (!handle) return -1;
    CommonMd5Context *context = Context(*handle);
    if (!context) return -1;
    // tag and magic are cleared before the memory is freed.
    context->tag = nullptr;
    context->magic = 0;
    Common_Free(context, "Common_Md5_Destroy", __LINE__);
    *handle = nullptr;
    return 0;
}

int Common_Md5_Simply(const void *data, int len, unsigned char *digest, char *hex) {
    // Needs at least one output and one byte of input, so empty input gives -1 here, while the
    // handle path can finish after zero bytes.
    if (!data || len <= 0 || (!digest && !hex)) return -1;
    // The context lives on the stack, so this path allocates nothing.
    CommonMd5 ctx;
    Init(&ctx);
    Update(&ctx, static_cast<const unsigned char *>(data), static_cast<size_t>(len));
    unsigned char out[COMMON_MD5_DIGEST_LEN];
    Final(&ctx, out);
    if (digest) std::memcpy(digest, out, sizeof out);
    if (hex) ToHex(out, hex);
    return 0;
}
