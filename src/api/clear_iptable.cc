// ClearIpTable: opens the packet filter of a camera that locked its owner
// out. Offered only in the first minutes after start, so that it takes
// physical access (a power cycle) to use it.
#include "api/device_match.h"
#include "api/json_util.h"
#include "api/resource.h"
#include "common/log.h"
#include "common/shell.h"
#include "common/thread.h"
#include "core/update_info.h"
#include "identity/version.h"

namespace {
constexpr int kClearWindowTicks = 180;  // main-loop iterations, about one per second
}  // namespace

int updateClearIpTableProc(const char *, CommonJson *request, CommonJson **reply) {
    const char *serial = update_json_Text(request, "/Data/SerialNumber");
    int result = -1;
    if (!update_SerialMatches(serial)) {
        UpdateVersionInfo *version = update_version_GetHandle();
        CommonLockGuard guard(version->lock);
        Common_Log_Out(Common_Log_GetDefaultHandle(), 0, __LINE__, "clearIpTable", "[ERROR]",
                       "szOrgSerialNumber=%s szSerialNumber=%s\n", version->SerialNumber ? version->SerialNumber : "",
                       serial ? serial : "");
    } else if (nTickCount.load() < kClearWindowTicks) {
        Common_System("iptables -F");
        Common_System("iptables -P INPUT ACCEPT");
        result = 0;
    } else {
        Common_Log_Out(Common_Log_GetDefaultHandle(), 0, __LINE__, "clearIpTable", "[ERROR]", "\n");
    }
    *reply = update_json_NewReply(result, false, false);
    Common_Log_Out(Common_Log_GetDefaultHandle(), 1, __LINE__, "updateCallFunctions", "[WARN ]", "clearIpTable\n");
    return result;
}
