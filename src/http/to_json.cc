// A parsed message as the JSON envelope that request handlers see.
#include <strings.h>

#include <cstring>

#include "common/base64.h"
#include "common/memory.h"
#include "http/http.h"
#include "http/internal.h"
#include "json/json.h"

namespace tide::http {
namespace {

// Headers that travel below "Header/From".
struct FromHeader {
    const char *header;
    const char *member;
};
constexpr FromHeader kFromHeaders[] = {
    {"From", "Email"},
    {"Referer", "Uri"},
    {"Forwarder", "ForwarderUri"},
    {"OrginUri", "OrginUri"},
    {"RedirectUri", "RedirectUri"},
};

// Members that the start line and the credentials fill; a header of the
// same name must not overwrite what the request line said.
constexpr const char *kEnvelopeMembers[] = {"Method", "Uri", "HttpVer", "Code", "Describe", "Auth"};

bool SetString(CommonJson *object, const char *key, const char *text) {
    return Common_Json_SetAttrValue(object, -1, key, COMMON_JSON_STRING, text ? text : "", 0, 0);
}

// A header becomes a member under its own name only when that name is one
// plain step: a separator in it would address some other member.
bool IsPlainMemberName(const char *name) {
    if (!*name) return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    for (const char *reserved : kEnvelopeMembers)
        if (strcasecmp(name, reserved) == 0) return false;
    return true;
}

void AddFromMember(CommonJson *header, const char *member, const char *value) {
    CommonJson *from = Common_Json_GetItem(header, -1, "From");
    if (!from || from->type != COMMON_JSON_OBJECT)
        from = Common_Json_SetAttrValue(header, -1, "From", COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (from) SetString(from, member, value);
}

void AddHeaderMember(CommonJson *header, const CommonHttpHeader &pair) {
    const char *name = pair.pszName;
    if (!name || !pair.pszValue) return;
    if (strcasecmp(name, "Content-Length") == 0 || strcasecmp(name, "Content-Type") == 0) return;
    if (strcasecmp(name, "Authorization") == 0) {
        DecodeAuthorization(header, pair.pszValue);
        return;
    }
    if (strcasecmp(name, "Connection") == 0) {
        SetString(header, "Connection", pair.pszValue);
        return;
    }
    for (const FromHeader &from : kFromHeaders) {
        if (strcasecmp(name, from.header) == 0) {
            AddFromMember(header, from.member, pair.pszValue);
            return;
        }
    }
    if (IsPlainMemberName(name)) SetString(header, name, pair.pszValue);
}

bool OnlyZeros(const char *begin, const char *end) {
    for (; begin < end; begin++)
        if (*begin) return false;
    return true;
}

// The body is JSON only when all of it is one JSON value (blanks and
// trailing zero bytes aside); anything else travels whole, in Base64, so
// that no byte is lost to a value that merely starts like JSON.
void AddBody(CommonJson *root, const CommonHttpMsg *msg) {
    const char *body = msg->pBody;
    const char *end = nullptr;
    CommonJson *data = Common_cJSON_ParseWithOpts(body, &end, nullptr, 1);
    if (data && !OnlyZeros(end, body + msg->nBodyLen)) {
        Common_Json_Delete(data);
        data = nullptr;
    }
    if (data) {
        if (Common_Json_AddItem(root, -1, "Data", data) < 0) Common_Json_Delete(data);
        return;
    }
    char *encoded =
        Common_Base64_Encode(reinterpret_cast<const unsigned char *>(body), msg->nBodyLen, nullptr);
    if (!encoded) return;
    CommonJson *object =
        Common_Json_SetAttrValue(root, -1, "Data", COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (object) SetString(object, "NoJsonData", encoded);
    TIDE_FREE(encoded);
}

bool AddStartLine(CommonJson *header, const CommonHttpMsg *msg) {
    bool ok = true;
    if (msg->bResponse) {
        ok = Common_Json_SetAttrValue(header, -1, "Code", COMMON_JSON_NUMBER, nullptr, msg->nCode,
                                      0) &&
             SetString(header, "Describe", msg->pszDescribe);
    } else {
        ok = SetString(header, "Method", msg->pszMethod) && SetString(header, "Uri", msg->pszUri);
    }
    return ok && SetString(header, "HttpVer", msg->pszHttpVer);
}

}  // namespace
}  // namespace tide::http

using namespace tide::http;

int Common_Http_Http2Json(const CommonHttpMsg *msg, CommonJson **out) {
    if (!msg || !out || *out) return -1;
    CommonJson *root = Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!root) return -1;
    CommonJson *header =
        Common_Json_SetAttrValue(root, -1, "Header", COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!header || !AddStartLine(header, msg)) {
        Common_Json_Delete(root);
        return -1;
    }
    int count =
        msg->nHeaderNum < COMMON_HTTP_MAX_HEADERS ? msg->nHeaderNum : COMMON_HTTP_MAX_HEADERS;
    for (int i = 0; i < count; i++) AddHeaderMember(header, msg->stHeader[i]);
    if (msg->pBody && msg->nBodyLen > 0) AddBody(root, msg);
    *out = root;
    return 0;
}
