/*
 * Builds JSON request envelopes and sends them to the local core service. The envelopes go out
 * through Update_Tcp_Require to UPDATE_CORE_ADDRESS on the port held in g_port. The reply counts
 * as success only when its "/Header/Code" is a Number equal to 0 or 200. g_port is atomic, so a
 * test thread calling update_core_SetPort does not race with threads that are asking.
 */
#include "identity/core_client.h"

#include <atomic>

#include "json/json.h"
#include "transport/local_client.h"

namespace {
// Starts at UPDATE_CORE_PORT, and update_core_SetPort replaces it. Each call to update_core_Ask
// reads it once, so a change affects only later questions.
std::atomic<int> g_port{UPDATE_CORE_PORT};

constexpr int kCodeOk = 0;
constexpr int kCodeHttpOk = 200;
}  // namespace

void update_core_SetPort(int port) { g_port = port; }

CommonJson *update_core_NewRequest(const char *uri, const char *method, int withData) {
    CommonJson *request = Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!request) return nullptr;
    // The && chain stops at the first call that fails. With withData 0, the "Data" step is skipped
    // and the envelope holds only "Header".
    bool ok = Common_Json_SetAttrValue(request, -1, "Header", COMMON_JSON_OBJECT, nullptr, 0, 0) &&
              Common_Json_SetAttrValue(request, -1, "Header/Uri", COMMON_JSON_STRING, uri, 0, 0) &&
              Common_Json_SetAttrValue(request, -1, "Header/Method", COMMON_JSON_STRING, method, 0, 0) &&
              (!withData || Common_Json_SetAttrValue(request, -1, "Data", COMMON_JSON_OBJECT, nullptr, 0, 0));
    if (!ok) {
        Common_Json_Delete(request);
        return nullptr;
    }
    return request;
}

int update_core_Ask(CommonJson *request, CommonJson **reply, int waitMs) {
    if (!request) return -1;
    CommonJson *answer = nullptr;
    // A failed exchange or a missing answer returns -1 and leaves *reply untouched.
    if (Update_Tcp_Require(UPDATE_CORE_ADDRESS, g_port.load(), request, &answer, waitMs) != 0 || !answer) return -1;
    int type = -1;
    int code = -1;
    // The type is masked to drop flag bits. A missing or non-Number code leaves code at -1, so
    // that reply counts as a failure but is still handed to the caller.
    if (!Common_Json_GetAttrValue(answer, -1, "/Header/Code", &type, nullptr, &code, nullptr) ||
        (type & 0xFF) != COMMON_JSON_NUMBER)
        code = -1;
    if (reply)
        *reply = answer;
    else
        Common_Json_Delete(answer);
    return (code == kCodeOk || code == kCodeHttpOk) ? 0 : -1;
}
