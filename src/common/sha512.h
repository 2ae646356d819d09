// SHA-512 message digest (FIPS 180-4), incremental and in one call. The
// context lives wherever the caller puts it: hashing allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int COMMON_SHA512_DIGEST_LEN = 64;
inline constexpr int COMMON_SHA512_BLOCK_LEN = 128;

struct CommonSha512 {
    uint64_t state[8];
    uint64_t bytes;  // fed so far; 2^64 bytes is beyond any file this hashes
    unsigned char buffer[COMMON_SHA512_BLOCK_LEN];
};

void Common_Sha512_Init(CommonSha512 *ctx);
void Common_Sha512_Update(CommonSha512 *ctx, const void *data, size_t len);
// Writes the 64-byte digest; the context must be initialised again before reuse.
void Common_Sha512_Final(CommonSha512 *ctx, unsigned char digest[COMMON_SHA512_DIGEST_LEN]);
void Common_Sha512_Simply(const void *data, size_t len, unsigned char digest[COMMON_SHA512_DIGEST_LEN]);
