// Signing upgrade files in tests: keys made from a fixed seed, and the
// trailer appended the way the signing tool appends it.
#pragma once

#include <sodium.h>

#include <string>

#include "upgrade/sign_format.h"
#include "upgrade/sign_keys.h"
#include "upgrade/upgrade_file_builder.h"

namespace upgrade_file {

// One libsodium signing key pair in fixed-size buffers.
struct SignKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
};

// Seed bytes run seedByte, seedByte + 1 and so on, wrapping at 256, so a given seedByte always
// yields the same pair.
inline SignKey MakeSignKey(unsigned char seedByte) {
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(seedByte + i);
    SignKey key{};
    crypto_sign_seed_keypair(key.publicKey, key.secretKey, seed);
    return key;
}

// Returns the public key only, in lowercase hex; the extra byte holds the terminator that
// sodium_bin2hex writes.
inline std::string KeyHex(const SignKey &key) {
    char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
    sodium_bin2hex(hex, sizeof hex, key.publicKey, sizeof key.publicKey);
    return hex;
}

// Signs the SHA-512 digest of the whole file rather than the file itself. It records the file's
// length as signedLength and encodes everything into UPDATE_SIGN_TRAILER_SIZE bytes.
inline Bytes Trailer(const Bytes &file, const SignKey &key) {
    UpdateSignTrailer trailer{};
    trailer.version = UPDATE_SIGN_VERSION;
    trailer.size = UPDATE_SIGN_TRAILER_SIZE;
    trailer.signedLength = file.size();
    updateSign_KeyId(key.publicKey, trailer.keyId);
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, file.data(), file.size());
    crypto_sign_detached(trailer.signature, nullptr, digest, sizeof digest, key.secretKey);
    Bytes out(UPDATE_SIGN_TRAILER_SIZE);
    updateSign_EncodeTrailer(trailer, out.data());
    return out;
}

// Returns a copy with the trailer appended; file is left unchanged.
inline Bytes Signed(const Bytes &file, const SignKey &key) {
    Bytes out = file;
    const Bytes trailer = Trailer(file, key);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

}  // namespace upgrade_file
