/*
 * Checks request fields against this device. The serial comparison and the serial copy read the
 * shared version record under its lock. The two text checks admit only characters that can stand
 * unquoted in a shell command line.
 */
#include "api/device_match.h"

#include <cstring>

#include "api/json_util.h"
#include "common/memory.h"
#include "common/netinfo.h"
#include "common/thread.h"
#include "identity/version.h"

namespace {
// A 4-character name such as "eth0" passes this limit; a 16-character name is refused.
constexpr size_t kInterfaceNameMax = 15;
}  // namespace

bool update_SerialMatches(const char *requested) {
    UpdateVersionInfo *version = update_version_GetHandle();
    if (!requested || !version) return false;
    CommonLockGuard guard(version->lock);
    return version->SerialNumber && Common_StrCmp(version->SerialNumber, requested) == 0;
}

void update_SetDeviceSerial(CommonJson *reply, const char *path) {
    UpdateVersionInfo *version = update_version_GetHandle();
    if (!version) return;
    CommonLockGuard guard(version->lock);
    update_json_SetText(reply, path, version->SerialNumber);
}

bool update_IsInterfaceName(const char *ifname) {
    // A leading '-' is refused so that the name cannot be read as a command option.
    if (!ifname || !*ifname || *ifname == '-') return false;
    const size_t length = std::strlen(ifname);
    if (length > kInterfaceNameMax) return false;
    return std::strspn(ifname, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") == length;
}

bool update_IsIpv4Text(const char *text) {
    if (!text || !*text) return false;
    // Digits and dots only, whatever the address parser would tolerate:
    // the text goes into a command line.
    if (std::strspn(text, "0123456789.") != std::strlen(text)) return false;
    // Both filters must pass: the character filter rejects anything but digits and dots, and the
    // parser must then return 1 for the text.
    return Common_IpAddr_IsValid(text, 0) == 1;
}
