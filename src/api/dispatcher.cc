/*
 * Routes each request envelope to a resource through the first entry of kRoutes whose path and
 * method match. Before the route's proc runs, the route's access decides whether update_auth_Check
 * must accept a signature. The flag bstart, together with refusedOnceStarted, closes some routes
 * once an upgrade has stopped the services, and also decides whether an unanswered request still
 * gets a generic reply. Requests are printed only as copies with their secrets masked.
 */
#include "api/dispatcher.h"

#include <cstdio>

#include "api/json_util.h"
#include "api/resource.h"
#include "api/signed_request.h"
#include "common/log.h"
#include "common/memory.h"
#include "core/update_info.h"
#include "json/json.h"

namespace {

// The type field is compared only after masking with 0xFF, so higher bits never change the kind.
constexpr int kTypeMask = 0xFF;
constexpr const char *kMask = "******";

// What a camera with admin keys asks of a route's requests.
enum Access : unsigned char {
    kOpen,           // reads: anyone
    kSigned,         // changes: a signature by an admin key
    kSignedUnlessGet // the job: read with GET, changed (cancelled) otherwise
};

// One route. method null: any method or none. prefix: the path only has
// to begin with uri.
struct Route {
    const char *uri;
    const char *method;
    bool prefix;
    bool refusedOnceStarted;  // the services are stopped for an upgrade
    Access access;
    UpdateResourceProc proc;
};

// Tested in this order; the first whose path and method match runs, so a
// known path with another method falls through to the unmatched case.
constexpr Route kRoutes[] = {
    {"/Update", "get", false, false, kOpen, updateGetProc},
    {"/Update/", "get", false, false, kOpen, updateGetProc},
    {"/Update/Discovery", "get", false, true, kOpen, updateDiscoveryProc},
    {"/Update/SetOnvifDiscovery", "put", false, true, kSigned, updateSetOnvifDiscoveryProc},
    {"/Update/SetMac", "put", false, true, kSigned, updateSetMacProc},
    {"/Update/SetCustomerSN", "put", false, true, kSigned, updateSetCustomerSNProc},
    {"/Update/NetConfig", "put", false, true, kSigned, updateNetConfigProc},
    {"/Update/TransMode", "get", false, false, kOpen, updateTransModeProc},
    {"/Update/PrepareUpdate", nullptr, false, false, kSigned, updatePrepareUpdateProc},
    {"/Update/Start", "post", false, false, kSigned, updateStartUpgradeProc},
    {"/Update/Updating", nullptr, true, false, kSignedUnlessGet, updateUpdatingProc},
    {"/Update/ClearIpTable", "post", false, false, kSigned, updateClearIpTableProc},
    {"/Update/Capabilities", "get", false, false, kOpen, updateCapabilitiesProc},
    {"/Update/Restore", "post", false, false, kSigned, updateRestoreProc},
};

bool NeedsSignature(const Route &route, const char *method) {
    // For the job route, "GET" in any case needs no signature; "delete", "put" or no method at all
    // needs one.
    if (route.access == kSignedUnlessGet) return !method || Common_StriCmp(method, "get") != 0;
    return route.access == kSigned;
}

// Every comparison ignores letter case. A prefix route compares only its own length, so
// "/Update/Updating/7" and "/Update/UpdatingX" both match "/Update/Updating".
bool pathMatches(const Route &route, const char *uri) {
    if (route.prefix) {
        int length = 0;
        while (route.uri[length]) ++length;
        return Common_StrniCmp(uri, route.uri, length) == 0;
    }
    return Common_StriCmp(uri, route.uri) == 0;
}

const Route *findRoute(const char *uri, const char *method) {
    for (const Route &route : kRoutes) {
        if (!pathMatches(route, uri)) continue;
        // A request without a method can match only routes whose method is null.
        if (route.method && (!method || Common_StriCmp(method, route.method) != 0)) continue;
        return &route;
    }
    return nullptr;
}

struct ResListRow {
    const char *uri;
    const char *label;
    const char *describe;
};

// The list that updateGetProc returns; it is kept apart from kRoutes, so a route change does not
// show here unless this table is edited too.
constexpr ResListRow kResList[] = {
    {"/Update/Discovery", "Discovery", "Broadcast to discovery devices."},
    {"/Update/NetConfig", "NetConfig", "Temporarily modify network information"},
    {"/Update/TransMode", "TransMode",
     "To get TransMode bit mask:b0-Rest,b1-tftpA[active],b2-tftpP[passive],b3-ftpA,b4-ftpP,b5-privA,bit6-privB,bit7-local "
     "file"},
    {"/Update/Start", "StartUpdate", "Post:Config and Start update."},
    {"/Update/Updating/<Id>", "Updating", "Delete:Destory update;Get:get updating status.Put: upload data."},
    {"/Update/SetMac", "ModifyMac", "Modify Mac"},
    {"/Update/SetCustomerSN", "CustomerSN", "Modify CustomerSN"},
    {"/Update/PrepareUpdate", "PrepareUpdate", "Post:Prepare update."},
};

bool isPasswordKey(const char *name) { return name && Common_StriCmp(name, "Password") == 0; }

void maskSecrets(CommonJson *node, bool secret);

// Visits the members of an object or the elements of an array.
void maskChildren(CommonJson *node, bool secret) {
    // Array elements have no names, so they inherit the flag unchanged; object members set it when
    // their own name is "Password".
    if ((node->type & kTypeMask) == COMMON_JSON_ARRAY) {
        for (int i = 0; i < node->arrayCount; ++i) maskSecrets(Common_cJSON_GetArrayItem(node, i), secret);
        return;
    }
    for (CommonJson *member = Common_Json_GetFirstChild(node); member; member = Common_Json_GetNext(member))
        maskSecrets(member, secret || isPasswordKey(member->name));
}

// Turns, in place, every value under a "Password" key into the mask; a
// copy of the request is changed, never the request itself.
void maskSecrets(CommonJson *node, bool secret) {
    if (!node) return;
    const int type = node->type & kTypeMask;
    // Containers are walked, never replaced; only scalar values are masked.
    if (type == COMMON_JSON_ARRAY || type == COMMON_JSON_OBJECT) {
        maskChildren(node, secret);
        return;
    }
    if (!secret) return;
    // The old text is freed and the numbers zeroed, so a numeric password does not survive in
    // intValue or doubleValue either.
    Common_Free(node->value, __func__, __LINE__);
    node->value = Common_StrDup(kMask, __func__, __LINE__);
    node->type = COMMON_JSON_STRING;
    node->intValue = 0;
    node->doubleValue = 0;
}

}  // namespace

UpdateResourceProc update_dispatch_Route(const char *uri, const char *method, bool *refusedOnceStarted) {
    // A null uri finds no route, and the flag is then reported false.
    const Route *route = uri ? findRoute(uri, method) : nullptr;
    if (refusedOnceStarted) *refusedOnceStarted = route && route->refusedOnceStarted;
    return route ? route->proc : nullptr;
}

void update_PrintMaskedRequest(CommonJson *request) {
    CommonJson *copy = Common_Json_Duplicate(request, 1);
    if (!copy) {
        // Printing the original could show a secret; say only that it came.
        std::printf("Update <(request not shown)> \n");
        std::fflush(stdout);
        return;
    }
    maskSecrets(copy, false);
    // The credentials are replaced only when present, so no Auth member is added to a request that
    // had none.
    if (Common_Json_GetItem(copy, -1, "Header/Auth"))
        Common_Json_SetAttrValue(copy, -1, "Header/Auth", COMMON_JSON_STRING, kMask, 0, 0);
    Common_Json_StandardPrint(copy, "Update <", "> \n", nullptr);
    std::fflush(stdout);
    Common_Json_Delete(copy);
}

int updateGetProc(const char *, CommonJson *, CommonJson **reply) {
    CommonJson *list = Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!list) {
        LOG_ERROR("Common json new failed.\n");
        return -1;
    }
    if (!Common_Json_SetAttrValue(list, -1, "/Header", COMMON_JSON_OBJECT, nullptr, 0, 0) ||
        !Common_Json_SetAttrValue(list, -1, "/Header/Code", COMMON_JSON_NUMBER, nullptr, 0, 0) ||
        !Common_Json_SetAttrValue(list, -1, "/Data", COMMON_JSON_OBJECT, nullptr, 0, 0) ||
        !Common_Json_SetAttrValue(list, -1, "/Data/ResList", COMMON_JSON_ARRAY, nullptr, 0, 0)) {
        LOG_ERROR("Common json setAttrValue failed.\n");
        Common_Json_Delete(list);
        return -1;
    }
    // index follows the rows, so each row's three members go into array element 0, 1, 2 and so on.
    CommonJson *rows = Common_Json_GetItem(list, -1, "/Data/ResList");
    int index = 0;
    for (const ResListRow &row : kResList) {
        if (!Common_Json_SetAttrValue(rows, index, "Uri", COMMON_JSON_STRING, row.uri, 0, 0) ||
            !Common_Json_SetAttrValue(rows, index, "Label", COMMON_JSON_STRING, row.label, 0, 0) ||
            !Common_Json_SetAttrValue(rows, index, "Describe", COMMON_JSON_STRING, row.describe, 0, 0)) {
            LOG_ERROR("Common json setAttrValue failed.\n");
            Common_Json_Delete(list);
            return -1;
        }
        ++index;
    }
    *reply = list;
    return 0;
}

int updateStartProc(const char *ifname, UpdateConn *conn, CommonJson *request, CommonJson **reply, void *) {
    // The function name is the one the log lines of routing carry.
    constexpr const char *kLogName = "updateCallFunctions";
    if (!request || !reply) {
        Common_Log_Out(Common_Log_GetDefaultHandle(), 0, __LINE__, kLogName, "[ERROR]", "Enter params is NULL.\n");
        return -1;
    }
    const char *uri = update_json_Text(request, "/Header/Uri");
    // Without a path there is no reply at all.
    if (!uri) return -1;
    const char *method = update_json_Text(request, "/Header/Method");

    CommonJson *out = nullptr;
    int code = -1;
    if (const Route *route = findRoute(uri, method)) {
        // A closed route gets no reply at all, not even a refusal.
        if (route->refusedOnceStarted && bstart.load()) {
            Common_Log_Out(Common_Log_GetDefaultHandle(), 0, __LINE__, kLogName, "[ERROR]", "Output json is NULL.\n");
            return -1;
        }
        // A refused change is answered, started or not: the tool must
        // learn why, and a refusal carries the next nonce.
        bool verified = false;
        // When the check refuses, the proc never runs and the refusal code is kept; out may
        // already hold the refusal that update_auth_Check built. Once verified, the next nonce is
        // added to whatever reply results.
        const int refused = NeedsSignature(*route, method) ? update_auth_Check(conn, request, &out, &verified) : 0;
        code = refused ? refused : route->proc(ifname, request, &out);
        if (verified) update_auth_NextNonce(out);
    } else {
        Common_Log_Out(Common_Log_GetDefaultHandle(), 0, __LINE__, kLogName, "[ERROR]", "Input uri error.\n");
        update_PrintMaskedRequest(request);
    }

    // A reply built by the proc or by the check is passed on as it is.
    if (out) {
        *reply = out;
        return 0;
    }
    // With no reply built, a generic reply carries the code (-1 for an unknown path), but only
    // while the services are not stopped; otherwise the request goes unanswered.
    if (!bstart.load()) out = update_json_NewReply(code, false, false);
    if (!out) {
        Common_Log_Out(Common_Log_GetDefaultHandle(), 0, __LINE__, kLogName, "[ERROR]", "Output json is NULL.\n");
        return -1;
    }
    *reply = out;
    return 0;
}
