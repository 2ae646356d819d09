// SetMac, SetCustomerSN and SetOnvifDiscovery: identity changes addressed
// to one camera by its serial number; every reply is broadcast so that
// the tool hears it even when the camera is on another subnet.
#include "api/core_requests.h"
#include "api/device_match.h"
#include "api/json_util.h"
#include "api/resource.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/shell.h"
#include "common/thread.h"
#include "identity/version.h"
#include "json/json.h"

namespace {

constexpr const char *kOnvifFlagFile = "/usr/etc/OnvifDiscovery_No_Response";

// The broadcast reply carrying the result and the device's serial number.
CommonJson *serialReply(int code) {
    CommonJson *out = update_json_NewReply(code, true, true);
    if (out) update_SetDeviceSerial(out, "Data/SerialNumber");
    return out;
}

}  // namespace

int updateSetMacProc(const char *, CommonJson *request, CommonJson **reply) {
    const char *ethName = update_json_Text(request, "/Data/EthName");
    const char *mac = update_json_Text(request, "/Data/MacAddr");
    const char *serial = update_json_Text(request, "/Data/SerialNumber");
    int result = -1;
    if (update_SerialMatches(serial) && ethName && mac) result = ModifyMac(ethName, mac);
    *reply = serialReply(result);
    return result;
}

int updateSetCustomerSNProc(const char *, CommonJson *request, CommonJson **reply) {
    const char *customerSN = update_json_Text(request, "/Data/CustomerSN");
    const char *serial = update_json_Text(request, "/Data/SerialNumber");
    int result = -1;
    if (update_SerialMatches(serial)) {
        result = ModifyCustomerSN(customerSN);
        UpdateVersionInfo *version = update_version_GetHandle();
        if (result == 0 && version) {
            CommonLockGuard guard(version->lock);
            if (Common_StrCmp(customerSN, version->CustomerSN) != 0) update_version_SetText(&version->CustomerSN, customerSN);
        }
    }
    CommonJson *out = update_json_NewReply(result, true, true);
    if (out) {
        update_json_SetText(out, "Data/CustomerSN", customerSN);
        update_SetDeviceSerial(out, "Data/SerialNumber");
    }
    *reply = out;
    return result;
}

int updateSetOnvifDiscoveryProc(const char *, CommonJson *request, CommonJson **reply) {
    const char *serial = update_json_Text(request, "/Data/SerialNumber");
    int result = -1;
    if (update_SerialMatches(serial)) {
        result = 0;
        int status = 0;
        if (update_json_Int(request, "/Data/OnvifDiscoveryStatus", &status)) {
            // The ONVIF server stays silent to discovery while the flag exists.
            if (status != 0 && Common_File_IsExist(kOnvifFlagFile))
                Common_System("rm -r /usr/etc/OnvifDiscovery_No_Response");
            else if (status == 0 && !Common_File_IsExist(kOnvifFlagFile))
                Common_System("touch /usr/etc/OnvifDiscovery_No_Response");
        }
    }
    *reply = serialReply(result);
    return result;
}
