/*
 * Checks an open upgrade file against a set of public keys. It measures the file, reads up to its
 * last 96 bytes, parses the trailer and finds the key the trailer names. It then hashes the signed
 * bytes with SHA-512 and verifies the Ed25519 signature of that digest. Each failure maps to one
 * UpdateSignResult, which updateSign_ResultText turns into a log phrase, and the stream is rewound
 * on every return.
 */
#include "upgrade/sign_verify.h"

#include <sys/types.h>

#include <cstring>
#include <memory>

#include "common/memory.h"
#include "common/sha512.h"
#include "upgrade/ed25519_verify.h"
#include "upgrade/sign_format.h"

namespace {

struct BufferFree {
    void operator()(unsigned char *buffer) const { TIDE_FREE(buffer); }
};

// The stream back at offset 0 for the installers, whatever the result.
struct Rewind {
    FILE *file;
    ~Rewind() { std::rewind(file); }
};

// Learns the size by seeking to the end and leaves the position there; every later read seeks
// first.
bool fileSize(FILE *file, uint64_t *size) {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
    if (end < 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

bool readTail(FILE *file, uint64_t size, unsigned char *tail, int *tailSize) {
    // A file shorter than 96 bytes is read whole; a 50-byte file gives want 50, read from offset
    // 0.
    const int want = size < UPDATE_SIGN_TRAILER_SIZE ? static_cast<int>(size) : UPDATE_SIGN_TRAILER_SIZE;
    if (fseeko(file, static_cast<off_t>(size - static_cast<uint64_t>(want)), SEEK_SET) != 0) return false;
    if (std::fread(tail, 1, static_cast<size_t>(want), file) != static_cast<size_t>(want)) return false;
    *tailSize = want;
    return true;
}

bool hashSigned(FILE *file, uint64_t length, unsigned char digest[UPDATE_SIGN_DIGEST_SIZE]) {
    std::unique_ptr<unsigned char, BufferFree> buffer(static_cast<unsigned char *>(TIDE_MALLOC(UPDATE_SIGN_READ_PIECE)));
    if (!buffer || fseeko(file, 0, SEEK_SET) != 0) return false;
    CommonSha512 state;
    Common_Sha512_Init(&state);
    // Hashes exactly length bytes in pieces of at most UPDATE_SIGN_READ_PIECE. If the file ends
    // early, fread returns 0 and the hash fails rather than covering fewer bytes.
    for (uint64_t left = length; left > 0;) {
        const size_t want = left < UPDATE_SIGN_READ_PIECE ? static_cast<size_t>(left) : UPDATE_SIGN_READ_PIECE;
        const size_t got = std::fread(buffer.get(), 1, want, file);
        if (got == 0) return false;
        Common_Sha512_Update(&state, buffer.get(), got);
        left -= got;
    }
    Common_Sha512_Final(&state, digest);
    return true;
}

int findKey(const UpdateSignKeys &keys, const unsigned char id[UPDATE_SIGN_KEY_ID_SIZE]) {
    // Bounding by UPDATE_SIGN_MAX_KEYS keeps the search inside the arrays whatever count holds;
    // the first matching identifier wins.
    for (int i = 0; i < keys.count && i < UPDATE_SIGN_MAX_KEYS; ++i) {
        if (std::memcmp(keys.ids[i], id, UPDATE_SIGN_KEY_ID_SIZE) == 0) return i;
    }
    return -1;
}

}  // namespace

UpdateSignResult updateSign_VerifyStream(FILE *file, const UpdateSignKeys &keys,
                                         unsigned char keyId[UPDATE_SIGN_KEY_ID_SIZE]) {
    // With no keys, the file is never touched.
    if (keys.count <= 0) return UPDATE_SIGN_NOT_CONFIGURED;
    if (!file) return UPDATE_SIGN_READ_FAILED;
    // Declared before the first seek, so every return below leaves the stream at offset 0.
    Rewind rewind{file};
    uint64_t size = 0;
    unsigned char tail[UPDATE_SIGN_TRAILER_SIZE];
    int tailSize = 0;
    if (!fileSize(file, &size)) return UPDATE_SIGN_READ_FAILED;
    // An empty file cannot hold a trailer and counts as unsigned.
    if (size == 0) return UPDATE_SIGN_UNSIGNED;
    if (!readTail(file, size, tail, &tailSize)) return UPDATE_SIGN_READ_FAILED;

    UpdateSignTrailer trailer{};
    switch (updateSign_ParseTrailer(tail, tailSize, size, &trailer)) {
        case UPDATE_SIGN_TRAILER_OK: break;
        case UPDATE_SIGN_TRAILER_ABSENT: return UPDATE_SIGN_UNSIGNED;
        case UPDATE_SIGN_TRAILER_TRUNCATED: return UPDATE_SIGN_TRUNCATED;
        case UPDATE_SIGN_TRAILER_VERSION: return UPDATE_SIGN_UNKNOWN_VERSION;
        case UPDATE_SIGN_TRAILER_LENGTH: return UPDATE_SIGN_WRONG_LENGTH;
    }
    // The identifier is passed out before the lookup, so even an unknown key can be named in the
    // log.
    if (keyId) std::memcpy(keyId, trailer.keyId, UPDATE_SIGN_KEY_ID_SIZE);
    const int key = findKey(keys, trailer.keyId);
    if (key < 0) return UPDATE_SIGN_UNKNOWN_KEY;

    unsigned char digest[UPDATE_SIGN_DIGEST_SIZE];
    // The parser has checked that signedLength equals size minus 96, so the hash covers every byte
    // before the trailer.
    if (!hashSigned(file, trailer.signedLength, digest)) return UPDATE_SIGN_READ_FAILED;
    // The signature covers the 64-byte digest, not the file's bytes themselves.
    if (!Ed25519_Verify(trailer.signature, digest, sizeof digest, keys.keys[key])) {
        return UPDATE_SIGN_BAD_SIGNATURE;
    }
    return UPDATE_SIGN_VERIFIED;
}

const char *updateSign_ResultText(UpdateSignResult result) {
    switch (result) {
        case UPDATE_SIGN_VERIFIED: return "signature verified";
        case UPDATE_SIGN_NOT_CONFIGURED: return "no signing key configured";
        case UPDATE_SIGN_BAD_KEYS: return "the signing keys of the factory data are unreadable";
        case UPDATE_SIGN_UNSIGNED: return "the file is not signed";
        case UPDATE_SIGN_TRUNCATED: return "the signature trailer is truncated";
        case UPDATE_SIGN_UNKNOWN_VERSION: return "the signature trailer has an unknown version";
        case UPDATE_SIGN_WRONG_LENGTH: return "the signature trailer does not belong to a file of this length";
        case UPDATE_SIGN_UNKNOWN_KEY: return "the file is signed by an unknown key";
        case UPDATE_SIGN_BAD_SIGNATURE: return "the signature does not match the file";
        case UPDATE_SIGN_READ_FAILED: return "the file could not be read";
    }
    // Reached only for a value outside the enumeration.
    return "unknown result";
}
