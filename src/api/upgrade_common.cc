/*
 * Builds and reads the JSON envelopes the upgrade resources exchange: replies shaped as
 * Header/Code plus Data, and numbers or strings read from request paths. Each builder returns
 * either a complete tree or null, never a partial one, and each hand-off gives the tree to the
 * caller's slot or deletes it when the caller passed none.
 */
#include "api/upgrade_common.h"

#include "common/memory.h"

namespace upgrade_api {

CommonJson *NewReply(int code) {
    CommonJson *reply = Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!reply) return nullptr;
    // If any of the three members fails, the partial tree is deleted so that callers only ever see
    // null or a full envelope.
    if (!Common_Json_SetAttrValue(reply, -1, "Header", COMMON_JSON_OBJECT, nullptr, 0, 0) ||
        !Common_Json_SetAttrValue(reply, -1, "Header/Code", COMMON_JSON_NUMBER, nullptr, code, 0) ||
        !Common_Json_SetAttrValue(reply, -1, "Data", COMMON_JSON_OBJECT, nullptr, 0, 0)) {
        Common_Json_Delete(reply);
        return nullptr;
    }
    return reply;
}

int ReplyWithNumber(CommonJson **reply, const char *path, int value) {
    CommonJson *out = NewReply(0);
    if (!out || !Common_Json_SetAttrValue(out, -1, path, COMMON_JSON_NUMBER, nullptr, value, 0)) {
        Common_Json_Delete(out);
        return -1;
    }
    // With no slot the reply is built and discarded, and the call still reports 0.
    if (reply) {
        *reply = out;
    } else {
        Common_Json_Delete(out);
    }
    return 0;
}

void HandReply(CommonJson **reply, CommonJson *out, int code) {
    if (!out) {
        out = Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0);
        // This fallback has no Data member; if even it cannot be built, the caller's slot receives
        // null.
        if (out && (!Common_Json_SetAttrValue(out, -1, "Header", COMMON_JSON_OBJECT, nullptr, 0, 0) ||
                    !Common_Json_SetAttrValue(out, -1, "Header/Code", COMMON_JSON_NUMBER, nullptr, code, 0))) {
            Common_Json_Delete(out);
            out = nullptr;
        }
    }
    if (reply) {
        *reply = out;
    } else {
        Common_Json_Delete(out);
    }
}

// On any failure *value is left untouched, so a caller's initial value serves as the default for a
// missing or non-numeric member.
bool ReadNumber(CommonJson *request, const char *path, int *value) {
    int type = -1;
    int number = 0;
    if (!Common_Json_GetAttrValue(request, -1, path, &type, nullptr, &number, nullptr)) return false;
    if (type != COMMON_JSON_NUMBER) return false;
    *value = number;
    return true;
}

const char *ReadText(CommonJson *request, const char *path) {
    int type = -1;
    const char *text = nullptr;
    if (!Common_Json_GetAttrValue(request, -1, path, &type, &text, nullptr, nullptr)) return nullptr;
    return type == COMMON_JSON_STRING ? text : nullptr;
}

void LogReply(CommonJson *reply) {
    if (!reply) return;
    char *text = Common_Json_Print(reply, nullptr);
    if (!text) return;
    UPGRADE_LOG_AS(kCallFunctions, COMMON_LOG_DEBUG, "[DEBUG]", "%s\n", text);
    TIDE_FREE(text);
}

}  // namespace upgrade_api
