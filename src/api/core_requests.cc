/*
 * Builds put requests for the local core service, fills their Data members and hands each to ask,
 * which sends it with a wait and then deletes it. When a member cannot be set, each function
 * deletes the request itself, so the request is freed on every path and the caller never holds it
 * afterwards.
 */
#include "api/core_requests.h"

#include "api/json_util.h"
#include "identity/core_client.h"
#include "json/json.h"

namespace {

bool given(const char *text) { return text && *text; }

// Sends the request (deleting it) and applies the success rule.
int ask(CommonJson *request, int waitMs) {
    if (!request) return -1;
    int ret = update_core_Ask(request, nullptr, waitMs);
    // The request is deleted whatever the answer, so nothing may touch it after ask returns.
    Common_Json_Delete(request);
    return ret;
}

}  // namespace

int ModifyMac(const char *ethName, const char *mac) {
    if (!given(ethName) || !given(mac)) return -1;
    CommonJson *request = update_core_NewRequest("/Network/Functions/ModifyMac", "put", 1);
    if (!request) return -1;
    // MacInfo is an array; index 0 puts both members into its first element, so a single interface
    // entry is sent.
    CommonJson *list = Common_Json_SetAttrValue(request, -1, "/Data/MacInfo", COMMON_JSON_ARRAY, nullptr, 0, 0);
    if (!list || !Common_Json_SetAttrValue(list, 0, "EthName", COMMON_JSON_STRING, ethName, 0, 0) ||
        !Common_Json_SetAttrValue(list, 0, "MacAddr", COMMON_JSON_STRING, mac, 0, 0)) {
        Common_Json_Delete(request);
        return -1;
    }
    return ask(request, UPDATE_CORE_MAC_WAIT_MS);
}

int ModifyCustomerSN(const char *customerSN) {
    CommonJson *request = update_core_NewRequest("/Core/CustomerSN", "put", 1);
    if (!request) return -1;
    if (given(customerSN) && !update_json_SetText(request, "/Data/CustomerSN", customerSN)) {
        Common_Json_Delete(request);
        return -1;
    }
    return ask(request, UPDATE_CORE_WAIT_MS);
}

int ModifyNetAttr(const char *ip, const char *mask, const char *gateway) {
    CommonJson *request = update_core_NewRequest("/Network/NetAttr/Eth/0", "put", 1);
    if (!request) return -1;
    // DHCP is switched off in the same request, so the three addresses become static settings of
    // eth0.
    if (!update_json_SetText(request, "/Data/EthName", "eth0") || !update_json_SetInt(request, "/Data/EnableDhcp", 0) ||
        !update_json_SetText(request, "/Data/IpAddrV4", ip) || !update_json_SetText(request, "/Data/IpMaskV4", mask) ||
        !update_json_SetText(request, "/Data/GatewayV4", gateway)) {
        Common_Json_Delete(request);
        return -1;
    }
    return ask(request, UPDATE_CORE_WAIT_MS);
}
