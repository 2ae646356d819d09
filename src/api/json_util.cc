/*
 * Thin readers and writers over the path-addressed JSON layer. The readers fetch a value with
 * Common_Json_GetAttrValue and return it only when its type matches the one asked for. The writers
 * go through Common_Json_SetAttrValue and report whether it returned a node.
 */
#include "api/json_util.h"

#include "json/json.h"

namespace {
// Only the low eight bits of a node's type are compared with the wanted kind, so bits above them
// never make a type check fail.
constexpr int kTypeMask = 0xFF;
}  // namespace

const char *update_json_Text(CommonJson *doc, const char *path) {
    int type = -1;
    const char *text = nullptr;
    if (!doc || !Common_Json_GetAttrValue(doc, -1, path, &type, &text, nullptr, nullptr)) return nullptr;
    // The returned text is the layer's own pointer; it is valid only while doc holds that member.
    return (type & kTypeMask) == COMMON_JSON_STRING ? text : nullptr;
}

bool update_json_Int(CommonJson *doc, const char *path, int *value) {
    int type = -1;
    int number = 0;
    if (!doc || !value || !Common_Json_GetAttrValue(doc, -1, path, &type, nullptr, &number, nullptr)) return false;
    if ((type & kTypeMask) != COMMON_JSON_NUMBER) return false;
    *value = number;
    return true;
}

CommonJson *update_json_NewReply(int code, bool broadcast, bool withData) {
    CommonJson *reply = Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!reply) return nullptr;
    // The && chain stops at the first set that fails. A reply missing any requested member is
    // deleted rather than returned half built. When broadcast or withData is false, its member is
    // skipped and counts as success.
    bool ok = Common_Json_SetAttrValue(reply, -1, "/Header", COMMON_JSON_OBJECT, nullptr, 0, 0) &&
              Common_Json_SetAttrValue(reply, -1, "/Header/Code", COMMON_JSON_NUMBER, nullptr, code, 0) &&
              (!broadcast ||
               Common_Json_SetAttrValue(reply, -1, "/Header/SendType", COMMON_JSON_STRING, "Broadcast", 0, 0)) &&
              (!withData || Common_Json_SetAttrValue(reply, -1, "/Data", COMMON_JSON_OBJECT, nullptr, 0, 0));
    if (!ok) {
        Common_Json_Delete(reply);
        return nullptr;
    }
    return reply;
}

bool update_json_SetText(CommonJson *doc, const char *path, const char *text) {
    // A null text is reported as success, so callers can pass optional values without checking
    // them first.
    if (!text) return true;
    return Common_Json_SetAttrValue(doc, -1, path, COMMON_JSON_STRING, text, 0, 0) != nullptr;
}

bool update_json_SetInt(CommonJson *doc, const char *path, int value) {
    return Common_Json_SetAttrValue(doc, -1, path, COMMON_JSON_NUMBER, nullptr, value, 0) != nullptr;
}
