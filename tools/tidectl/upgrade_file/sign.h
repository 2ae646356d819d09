// Signing keys and the signature trailer on the PC side: key files made
// and read, a file signed in one pass (its trailer appended or replaced),
// and a file checked against public keys with the camera's own check.
//
// A public key file holds one line of 64 hexadecimal digits, the text the
// camera's factory data lists under "UpgradeKeys". A private key file
// holds one line, "ed25519-secret-seed " and the 64 hexadecimal digits of
// the key's 32-byte seed, and must be readable by its owner only.
#pragma once

#include <string>

#include "upgrade/sign_keys.h"
#include "upgrade/sign_verify.h"

namespace tidectl {

inline constexpr const char *kSecretKeyTag = "ed25519-secret-seed ";
inline constexpr const char *kSecretKeySuffix = ".key";
inline constexpr const char *kPublicKeySuffix = ".pub";
// Longest key file read: a line of a key with room for blanks.
inline constexpr int kKeyFileMax = 1024;

// A secret key in memory, wiped when it goes.
class SecretKey {
  public:
    SecretKey() = default;
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    ~SecretKey();
    unsigned char secret[64] = {};  // seed then public key, as the library signs with
    unsigned char publicKey[UPDATE_SIGN_PUBLIC_KEY_SIZE] = {};
};

// Writes BASENAME.key (mode 0600) and BASENAME.pub from a new random
// key; refuses to replace either file. *publicHex gets the public key.
bool SignKey_Generate(const std::string &basename, std::string *publicHex, std::string *error);

// Reads a private key file, refusing one that group or others may read.
bool SignKey_LoadSecret(const std::string &path, SecretKey *key, std::string *error);

// Public keys from a file, or from the text itself (64 hexadecimal digits,
// several separated by commas or blanks).
bool SignKey_LoadPublic(const std::string &fileOrHex, UpdateSignKeys *keys, std::string *error);

// Signs the file in place: the bytes before any trailer it has are hashed
// and a new trailer takes the old one's place. A file whose trailer was
// cut short is refused, since where its bytes end is unknown.
bool UpgradeFile_Sign(const std::string &path, const SecretKey &key, std::string *error);

// The camera's check of the file's trailer against keys.
UpdateSignResult UpgradeFile_Verify(const std::string &path, const UpdateSignKeys &keys);

std::string KeyIdText(const unsigned char id[UPDATE_SIGN_KEY_ID_SIZE]);

}  // namespace tidectl
