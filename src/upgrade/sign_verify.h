// Checking an upgrade file's signature trailer against the configured
// public keys, before anything on the camera changes. The file is read
// once, in pieces, never held whole in memory.
#pragma once

#include <cstdio>

#include "upgrade/sign_keys.h"

inline constexpr int UPDATE_SIGN_READ_PIECE = 64 * 1024;  // bytes hashed per read

enum UpdateSignResult {
    UPDATE_SIGN_VERIFIED,
    UPDATE_SIGN_NOT_CONFIGURED,  // no key: the file goes on unverified
    UPDATE_SIGN_BAD_KEYS,        // factory data or keys unreadable: everything is refused
    UPDATE_SIGN_UNSIGNED,
    UPDATE_SIGN_TRUNCATED,
    UPDATE_SIGN_UNKNOWN_VERSION,
    UPDATE_SIGN_WRONG_LENGTH,
    UPDATE_SIGN_UNKNOWN_KEY,
    UPDATE_SIGN_BAD_SIGNATURE,
    UPDATE_SIGN_READ_FAILED,
};

// Checks the stream against keys (none: UPDATE_SIGN_NOT_CONFIGURED without
// reading) and leaves it at offset 0. keyId, when given, receives the
// trailer's key identifier once a trailer was read.
UpdateSignResult updateSign_VerifyStream(FILE *file, const UpdateSignKeys &keys,
                                         unsigned char keyId[UPDATE_SIGN_KEY_ID_SIZE] = nullptr);
// Why a file was refused, for the log.
const char *updateSign_ResultText(UpdateSignResult result);

// The task's check, with the keys of the factory data: 0 when the file
// may be installed (verified and not older than the running firmware
// version unless its manifest allows it, or no key configured, which is
// logged), -1 when it is refused, with the reason logged.
int updateSign_CheckUpgradeFile(FILE *file);
