// The signature check against libsodium's detached verification: any
// disagreement traps. Random keys and signatures alone would almost never
// reach an accepted signature, so the first byte picks one of two forms:
//   even: public key (32 bytes), signature (64), message (the rest);
//   odd:  a seed (32 bytes), a damage list (1 count byte, then pairs of
//         position and xor mask over key, signature and message, in that
//         order), the message (the rest): the message is signed with the
//         seed's key and then damaged, which walks the edges of
//         acceptance.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "upgrade/ed25519_verify.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxDamage = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const bool signedForm = data[0] & 1;
    ++data;
    --size;
    unsigned char publicKey[ED25519_PUBLIC_KEY_SIZE];
    unsigned char signature[ED25519_SIGNATURE_SIZE];
    std::vector<unsigned char> message;
    if (!signedForm) {
        if (size < sizeof publicKey + sizeof signature) return 0;
        std::memcpy(publicKey, data, sizeof publicKey);
        std::memcpy(signature, data + sizeof publicKey, sizeof signature);
        message.assign(data + sizeof publicKey + sizeof signature, data + size);
    } else {
        if (size < crypto_sign_SEEDBYTES + 1) return 0;
        unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(publicKey, secretKey, data);
        const uint8_t *damage = data + crypto_sign_SEEDBYTES + 1;
        size_t damages = data[crypto_sign_SEEDBYTES] % (kMaxDamage + 1);
        const uint8_t *end = data + size;
        if (static_cast<size_t>(end - damage) < 2 * damages) damages = static_cast<size_t>(end - damage) / 2;
        message.assign(damage + 2 * damages, end);
        crypto_sign_detached(signature, nullptr, message.data(), message.size(), secretKey);
        const size_t span = sizeof publicKey + sizeof signature + message.size();
        for (size_t i = 0; i < damages; ++i) {
            const size_t at = damage[2 * i] * span / 256;
            const unsigned char mask = damage[2 * i + 1];
            if (at < sizeof publicKey) {
                publicKey[at] ^= mask;
            } else if (at < sizeof publicKey + sizeof signature) {
                signature[at - sizeof publicKey] ^= mask;
            } else {
                message[at - sizeof publicKey - sizeof signature] ^= mask;
            }
        }
    }
    const bool ours = Ed25519_Verify(signature, message.data(), message.size(), publicKey);
    const bool theirs =
        crypto_sign_ed25519_verify_detached(signature, message.data(), message.size(), publicKey) == 0;
    if (ours != theirs) std::abort();
    return 0;
}
