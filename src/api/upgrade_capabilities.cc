// GET "/Update/Capabilities": the one read-only answer that tells a tool
// what this camera checks before anything is stopped, so that a file it
// would refuse never stops its services. It is answered also while the
// services are stopped, and goes out by broadcast, so that a tool can find
// a camera that discovery no longer shows.
#include "api/discovery.h"
#include "api/json_util.h"
#include "api/slot_members.h"
#include "api/netconfig.h"
#include "api/resource.h"
#include "api/signed_request.h"
#include "api/upgrade_common.h"
#include "common/thread.h"
#include "core/stages.h"
#include "core/update_info.h"
#include "identity/custom.h"
#include "identity/version.h"
#include "platform/factory.h"
#include "upgrade/sign_keys.h"

namespace {

// The keys as the factory data writes them: 64 hexadecimal digits each,
// separated by commas.
constexpr int kKeysTextSize = UPDATE_SIGN_MAX_KEYS * (2 * UPDATE_SIGN_PUBLIC_KEY_SIZE + 1) + 1;

void keysText(const UpdateSignKeys &keys, char (&text)[kKeysTextSize]) {
    static const char kHex[] = "0123456789abcdef";
    char *out = text;
    for (int k = 0; k < keys.count; ++k) {
        if (k) *out++ = ',';
        for (unsigned char byte : keys.keys[k]) {
            *out++ = kHex[byte >> 4];
            *out++ = kHex[byte & 15];
        }
    }
    *out = '\0';
}

}  // namespace

int updateCapabilitiesProc(const char *, CommonJson *, CommonJson **reply) {
    CommonJson *out = update_json_NewReply(0, true, true);
    if (!out) return -1;
    UpdateVersionInfo *version = update_version_GetHandle();
    if (version->ready) {
        CommonLockGuard guard(version->lock);
        update_json_SetText(out, "Data/SerialNumber", version->SerialNumber);
        update_json_SetText(out, "Data/Version", version->Version);
    }

    // Keys that cannot all be read make the camera refuse every file: the
    // answer then requires a signature and offers no key to match it.
    UpdateSignKeys keys;
    const UpdateSignKeysResult loaded = updateSign_LoadKeys(&keys);
    if (loaded != UPDATE_SIGN_KEYS_OK) keys.count = 0;
    char text[kKeysTextSize];
    keysText(keys, text);
    update_json_SetText(out, "Data/FileKeys", text);
    // The same for the keys that changes must be signed by.
    UpdateSignKeys admin;
    const UpdateSignKeysResult adminLoaded = updateSign_LoadAdminKeys(&admin);
    if (adminLoaded != UPDATE_SIGN_KEYS_OK) admin.count = 0;
    keysText(admin, text);
    update_json_SetText(out, "Data/AdminKeys", text);

    // The job's stage and figures, for the camera's upgrade page: it reads
    // them through the web server while the file is fetched and checked,
    // when the job's own path is unknown to it and discovery is silent.
    int partial = 0;
    int progress = 0;
    int result = 0;
    GetUpdateUpdatingStatus(&partial, &progress, &result);

    const struct {
        const char *path;
        int value;
    } numbers[] = {
        {"Data/BoardNumber", Platform_Factory_ReadBoardNumber()},
        {"Data/BoardType", update_stage_BoardType(version)},
        {"Data/FileKeysRequired", loaded != UPDATE_SIGN_KEYS_NONE},
        {"Data/AdminKeysRequired", adminLoaded != UPDATE_SIGN_KEYS_NONE},
        {"Data/FreeSize", upgrade_api::FreeMemoryKb()},
        {"Data/ServicesStopped", bstart.load()},
        {"Data/TemporaryAddress", g_temporaryAddress.load()},
        {"Data/RestartGrace", update_custom_GetRestartGrace()},
        {"Data/UpgradePartial", partial},
        {"Data/UpgradeProgress", progress},
        {"Data/UpgradePartProgress", update_info_Get()->nUpdateStatus.nPartProgress.load()},
        {"Data/UpgradeResult", result},
    };
    for (const auto &n : numbers) update_json_SetInt(out, n.path, n.value);
    upgrade_api::AddSlotMembers(out);
    // Answered while discovery is not: a tool's nonce for the next change.
    update_auth_Advertise(out);
    *reply = out;
    return 0;
}
