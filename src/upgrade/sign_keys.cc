/*
 * Parses a list of hex-written public keys into raw 32-byte keys. Each key gets an identifier: the
 * first 8 bytes of its SHA-512 digest, the value a trailer names its signing key by.
 */
#include "upgrade/sign_keys.h"

#include <cstring>

#include "common/sha512.h"

namespace {

// Accepts both cases; anything else gives -1.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Commas, spaces, tabs and carriage returns separate keys; any other character belongs to a word.
bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

void updateSign_KeyId(const unsigned char key[UPDATE_SIGN_PUBLIC_KEY_SIZE], unsigned char id[UPDATE_SIGN_KEY_ID_SIZE]) {
    unsigned char digest[COMMON_SHA512_DIGEST_LEN];
    Common_Sha512_Simply(key, UPDATE_SIGN_PUBLIC_KEY_SIZE, digest);
    std::memcpy(id, digest, UPDATE_SIGN_KEY_ID_SIZE);
}

UpdateSignKeysResult updateSign_ParseKeys(const char *text, int length, UpdateSignKeys *keys) {
    if (!keys) return UPDATE_SIGN_KEYS_BAD;
    // On a BAD result, count still holds the keys parsed before the failure.
    keys->count = 0;
    if (!text || length <= 0) return UPDATE_SIGN_KEYS_NONE;
    const char *end = text + length;
    for (const char *p = text;;) {
        while (p < end && isSeparator(*p)) ++p;
        if (p == end) break;
        // A ninth key fails the whole list rather than being dropped.
        if (keys->count == UPDATE_SIGN_MAX_KEYS) return UPDATE_SIGN_KEYS_BAD;
        const char *word = p;
        while (p < end && !isSeparator(*p)) ++p;
        // A word must be exactly 64 characters; 63 or 65 fail.
        if (p - word != 2 * UPDATE_SIGN_PUBLIC_KEY_SIZE) return UPDATE_SIGN_KEYS_BAD;
        unsigned char *key = keys->keys[keys->count];
        for (int i = 0; i < UPDATE_SIGN_PUBLIC_KEY_SIZE; ++i) {
            const int high = hexDigit(word[2 * i]);
            const int low = hexDigit(word[2 * i + 1]);
            if (high < 0 || low < 0) return UPDATE_SIGN_KEYS_BAD;
            key[i] = static_cast<unsigned char>(high << 4 | low);
        }
        updateSign_KeyId(key, keys->ids[keys->count]);
        ++keys->count;
    }
    // Text made only of separators gives NONE, as empty text does.
    return keys->count ? UPDATE_SIGN_KEYS_OK : UPDATE_SIGN_KEYS_NONE;
}
