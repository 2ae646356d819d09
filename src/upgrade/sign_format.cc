/*
 * Converts between the 96-byte signature trailer and UpdateSignTrailer. Parsing finds the trailer
 * in a file's last bytes and sorts what it finds into one result. Encoding writes the same fields
 * back at the same offsets. Key identifiers are turned into hex text for log lines.
 */
#include "upgrade/sign_format.h"

#include <cstring>

namespace {

// Folds the bytes from the highest down, so 0x34 0x12 with bytes=2 gives 0x1234.
uint64_t loadLe(const unsigned char *p, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}

// Stores the low bytes*8 bits, lowest byte first; higher bits are dropped.
void storeLe(unsigned char *p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

UpdateSignTrailerResult updateSign_ParseTrailer(const unsigned char *tail, int tailSize, uint64_t fileSize,
                                                UpdateSignTrailer *trailer) {
    if (!tail || tailSize <= 0 || !trailer) return UPDATE_SIGN_TRAILER_ABSENT;
    // A tail longer than the file cannot be that file's tail.
    if (static_cast<uint64_t>(tailSize) > fileSize) return UPDATE_SIGN_TRAILER_ABSENT;
    if (tailSize >= UPDATE_SIGN_TRAILER_SIZE) {
        // Only the last 96 bytes can be a whole trailer, whatever tail holds before them.
        tail += tailSize - UPDATE_SIGN_TRAILER_SIZE;
        if (std::memcmp(tail, UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC_SIZE) == 0) {
            trailer->version = static_cast<uint16_t>(loadLe(tail + UPDATE_SIGN_VERSION_OFFSET, 2));
            trailer->size = static_cast<uint16_t>(loadLe(tail + UPDATE_SIGN_SIZE_OFFSET, 2));
            std::memcpy(trailer->keyId, tail + UPDATE_SIGN_KEY_ID_OFFSET, UPDATE_SIGN_KEY_ID_SIZE);
            trailer->signedLength = loadLe(tail + UPDATE_SIGN_LENGTH_OFFSET, 8);
            std::memcpy(trailer->signature, tail + UPDATE_SIGN_SIGNATURE_OFFSET, UPDATE_SIGN_SIGNATURE_SIZE);
            if (trailer->version != UPDATE_SIGN_VERSION || trailer->size != UPDATE_SIGN_TRAILER_SIZE) {
                return UPDATE_SIGN_TRAILER_VERSION;
            }
            // Here fileSize is at least 96, since tailSize >= 96 and tailSize <= fileSize. For a
            // 1,000-byte file the signed length must be 904.
            if (trailer->signedLength != fileSize - UPDATE_SIGN_TRAILER_SIZE) return UPDATE_SIGN_TRAILER_LENGTH;
            return UPDATE_SIGN_TRAILER_OK;
        }
        // The search below now looks only inside the 96-byte window. It starts at offset 1,
        // because offset 0 has already failed the magic compare.
        tailSize = UPDATE_SIGN_TRAILER_SIZE;
    }
    // A trailer cut short still begins with its magic, closer to the end
    // than a whole trailer would: worth a message of its own.
    for (int at = tailSize == UPDATE_SIGN_TRAILER_SIZE ? 1 : 0; at + UPDATE_SIGN_MAGIC_SIZE <= tailSize; ++at) {
        // For example, a 90-byte file with the magic at offset 40 is TRUNCATED; a tail with the
        // magic nowhere in it is ABSENT.
        if (std::memcmp(tail + at, UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC_SIZE) == 0) return UPDATE_SIGN_TRAILER_TRUNCATED;
    }
    return UPDATE_SIGN_TRAILER_ABSENT;
}

void updateSign_EncodeTrailer(const UpdateSignTrailer &trailer, unsigned char out[UPDATE_SIGN_TRAILER_SIZE]) {
    // Zeroing first leaves the reserved bytes 12 to 15 at 0.
    std::memset(out, 0, UPDATE_SIGN_TRAILER_SIZE);
    std::memcpy(out, UPDATE_SIGN_MAGIC, UPDATE_SIGN_MAGIC_SIZE);
    storeLe(out + UPDATE_SIGN_VERSION_OFFSET, trailer.version, 2);
    storeLe(out + UPDATE_SIGN_SIZE_OFFSET, trailer.size, 2);
    std::memcpy(out + UPDATE_SIGN_KEY_ID_OFFSET, trailer.keyId, UPDATE_SIGN_KEY_ID_SIZE);
    storeLe(out + UPDATE_SIGN_LENGTH_OFFSET, trailer.signedLength, 8);
    std::memcpy(out + UPDATE_SIGN_SIGNATURE_OFFSET, trailer.signature, UPDATE_SIGN_SIGNATURE_SIZE);
}

void updateSign_KeyIdText(const unsigned char id[UPDATE_SIGN_KEY_ID_SIZE], char out[2 * UPDATE_SIGN_KEY_ID_SIZE + 1]) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < UPDATE_SIGN_KEY_ID_SIZE; ++i) {
        // Each byte gives its high nibble, then its low one, so 0xA5 becomes "a5".
        out[2 * i] = kDigits[id[i] >> 4];
        out[2 * i + 1] = kDigits[id[i] & 0xF];
    }
    // The terminator goes at index 16, after the 8 bytes' 16 digits.
    out[2 * UPDATE_SIGN_KEY_ID_SIZE] = 0;
}
