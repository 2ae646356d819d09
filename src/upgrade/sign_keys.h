// The public keys an upgrade file's signature is checked against, from
// the factory data's "UpgradeKeys" item: Ed25519 public keys of 64
// hexadecimal digits each, separated by commas or blanks.
#pragma once

#include "upgrade/sign_format.h"

inline constexpr int UPDATE_SIGN_MAX_KEYS = 8;

struct UpdateSignKeys {
    int count = 0;
    unsigned char keys[UPDATE_SIGN_MAX_KEYS][UPDATE_SIGN_PUBLIC_KEY_SIZE] = {};
    unsigned char ids[UPDATE_SIGN_MAX_KEYS][UPDATE_SIGN_KEY_ID_SIZE] = {};
};

enum UpdateSignKeysResult {
    UPDATE_SIGN_KEYS_OK,    // one key or more
    UPDATE_SIGN_KEYS_NONE,  // none configured
    UPDATE_SIGN_KEYS_BAD,   // the factory data or its key line not read whole, or a key unreadable
};

// Parses the item's value (length bytes, need not be terminated).
UpdateSignKeysResult updateSign_ParseKeys(const char *text, int length, UpdateSignKeys *keys);
// Reads the keys from the device's factory data: "UpgradeKeys" for files,
// "AdminKeys" for requests. NONE only when the data was read whole without
// the line (for "AdminKeys" also when there is no factory data at all);
// any other failure gives UPDATE_SIGN_KEYS_BAD.
UpdateSignKeysResult updateSign_LoadKeys(UpdateSignKeys *keys);
UpdateSignKeysResult updateSign_LoadAdminKeys(UpdateSignKeys *keys);
// The identifier a trailer names a key by.
void updateSign_KeyId(const unsigned char key[UPDATE_SIGN_PUBLIC_KEY_SIZE], unsigned char id[UPDATE_SIGN_KEY_ID_SIZE]);
