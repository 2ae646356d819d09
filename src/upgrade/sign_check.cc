// The task's signature check: the keys of the factory data, the file's
// trailer, the signed manifest's version against the running one, and
// one log line that says what was decided.
#include "common/log.h"
#include "upgrade/manifest_guard.h"
#include "upgrade/sign_verify.h"

int updateSign_CheckUpgradeFile(FILE *file) {
    UpdateSignKeys keys;
    UpdateSignResult result = UPDATE_SIGN_BAD_KEYS;
    const char *why = nullptr;
    switch (updateSign_LoadKeys(&keys)) {
        case UPDATE_SIGN_KEYS_NONE:
            LOG_WARN("Upgrade file not verified: no signing key configured.\n");
            return 0;
        case UPDATE_SIGN_KEYS_BAD: break;
        case UPDATE_SIGN_KEYS_OK: {
            unsigned char id[UPDATE_SIGN_KEY_ID_SIZE] = {};
            result = updateSign_VerifyStream(file, keys, id);
            char idText[2 * UPDATE_SIGN_KEY_ID_SIZE + 1];
            updateSign_KeyIdText(id, idText);
            if (result == UPDATE_SIGN_VERIFIED) {
                LOG_INFO("Upgrade file signature verified, key %s.\n", idText);
                why = updateManifest_Check(file);
                if (!why) return 0;
                break;
            }
            if (result == UPDATE_SIGN_UNKNOWN_KEY || result == UPDATE_SIGN_BAD_SIGNATURE) {
                LOG_ERROR("Upgrade file refused: %s (key %s).\n", updateSign_ResultText(result), idText);
                return -1;
            }
            break;
        }
    }
    LOG_ERROR("Upgrade file refused: %s.\n", why ? why : updateSign_ResultText(result));
    return -1;
}
