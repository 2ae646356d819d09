// SHA-512 fed in pieces against libsodium's digest of the whole: the
// first two bytes pick the piece sizes (a cycle of two), the rest is the
// data, so that pieces start and end anywhere in a block.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/sha512.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > (1u << 16)) return 0;
    const size_t pieces[2] = {data[0] + 1u, data[1] * 3u};
    data += 2;
    size -= 2;
    CommonSha512 ctx;
    Common_Sha512_Init(&ctx);
    for (size_t at = 0, i = 0; at < size; ++i) {
        const size_t n = pieces[i % 2] < size - at ? pieces[i % 2] : size - at;
        Common_Sha512_Update(&ctx, data + at, n);
        at += n;
    }
    unsigned char ours[COMMON_SHA512_DIGEST_LEN];
    Common_Sha512_Final(&ctx, ours);
    unsigned char theirs[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(theirs, data, size);
    if (std::memcmp(ours, theirs, sizeof ours) != 0) std::abort();
    return 0;
}
