// A reply envelope as a message record ready to send.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/base64.h"
#include "common/memory.h"
#include "http/http.h"
#include "http/internal.h"
#include "json/json.h"

namespace tide::http {
namespace {

// Content-Type and Content-Length always find a slot, so that a reply
// with many header members still says how long its body is.
constexpr int kSlotsForContentType = COMMON_HTTP_MAX_HEADERS - 1;
// With 64 slots, other headers stop once 62 are held, Content-Type may take index 62, and
// Content-Length, added with the full 64, takes index 63.
constexpr int kSlotsForOthers = COMMON_HTTP_MAX_HEADERS - 2;

constexpr char kJsonType[] = "application/json; charset=UTF-8";
constexpr char kTextType[] = "text/plain; charset=UTF-8";

struct MethodName {
    const char *name;
    int32_t method;
};
constexpr MethodName kMethodNames[] = {
    {"GET", COMMON_HTTP_METHOD_GET},
    {"PUT", COMMON_HTTP_METHOD_PUT},
    {"POST", COMMON_HTTP_METHOD_POST},
    {"DELETE", COMMON_HTTP_METHOD_DELETE},
};

// Members of "Header" that are not header lines of their own.
constexpr const char *kNotHeaders[] = {"Uri",    "HttpVer", "Describe",       "Code",
                                       "Method", "Auth",    "Content-Length", "From"};

struct FromMember {
    const char *member;
    const char *header;
};
// Members of "Header/From" and the header line each becomes; only String members are sent.
constexpr FromMember kFromMembers[] = {
    {"Email", "From"},
    {"Uri", "Referer"},
    {"ForwarderUri", "Forwarder"},
    {"OrginUri", "OrginUri"},
    {"RedirectUri", "RedirectUri"},
};

// A CR or LF would end the line early and let the rest pose as another
// header or another message.
bool BreaksLine(const char *text) {
    return std::strpbrk(text, "\r\n") != nullptr;
}

// Rejects an empty name and any control byte, space, colon or DEL; bytes above 127 pass.
bool IsHeaderName(const char *name) {
    if (!name || !*name) return false;
    for (const char *p = name; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == ':' || c == 127) return false;
    }
    return true;
}

// Result of one path lookup; node is null when the member is absent.
struct Member {
    CommonJson *node = nullptr;
    const char *name = nullptr;
    int type = -1;
    const char *text = nullptr;
    int intValue = 0;
    double doubleValue = 0;
};

Member Find(CommonJson *object, const char *path) {
    Member m;
    m.node =
        Common_Json_GetAttrValue(object, -1, path, &m.type, &m.text, &m.intValue, &m.doubleValue);
    return m;
}

// The text of a String member; null for any other kind.
const char *StringOf(const Member &m) {
    if (!m.node || m.type != COMMON_JSON_STRING) return nullptr;
    return m.text ? m.text : "";
}

// -1 when memory is short; a header past the limit is dropped, and one
// that would break the message's framing is skipped.
int AddHeader(CommonHttpMsg *msg, const char *name, const char *value, int limit) {
    // Returns 0 when the header is skipped or dropped, so only a failed allocation stops the
    // conversion.
    if (!IsHeaderName(name) || !value || BreaksLine(value)) return 0;
    if (msg->nHeaderNum >= limit) return 0;
    CommonHttpHeader &pair = msg->stHeader[msg->nHeaderNum];
    pair.pszName = TIDE_STRDUP(name);
    pair.pszValue = TIDE_STRDUP(value);
    msg->nHeaderNum++;  // counted even when half made, so that Free releases it
    return pair.pszName && pair.pszValue ? 0 : -1;
}

// The old text is released first, so a rejected text leaves the field null; unlike a header, a
// line break here fails the whole conversion.
int SetText(char *&field, const char *text) {
    FreeText(field);
    if (BreaksLine(text)) return -1;
    field = TIDE_STRDUP(text);
    return field ? 0 : -1;
}

int StatusLine(CommonHttpMsg *msg, CommonJson *header, const Member &code) {
    // A Double result is truncated toward zero before mapping, so -3.7 becomes -3.
    int result =
        code.type == COMMON_JSON_DOUBLE ? static_cast<int>(code.doubleValue) : code.intValue;
    int status = StatusOfResult(result);
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%d", status);
    msg->bResponse = 1;
    msg->nCode = status;
    if (SetText(msg->pszCode, digits) < 0) return -1;
    Member describe = Find(header, "Describe");
    const char *text = Common_FindErrString(status);
    // A Describe member replaces the standard phrase; when present but not a String, the phrase is
    // "Unassigned".
    if (describe.node) text = StringOf(describe) ? StringOf(describe) : "Unassigned";
    return SetText(msg->pszDescribe, text);
}

int RequestLine(CommonHttpMsg *msg, CommonJson *header) {
    Member uri = Find(header, "Uri");
    // A Uri or Method member makes the record a request, overriding the status line set before; a
    // non-String Uri leaves pszUri unset.
    if (uri.node) {
        msg->bResponse = 0;
        if (StringOf(uri) && SetText(msg->pszUri, StringOf(uri)) < 0) return -1;
    }
    Member method = Find(header, "Method");
    if (!method.node) return 0;
    msg->bResponse = 0;
    const char *given = StringOf(method);
    for (const MethodName &m : kMethodNames) {
        if (given && strcasecmp(given, m.name) == 0) {
            msg->nMethod = m.method;
            return SetText(msg->pszMethod, m.name);
        }
    }
    // A Method that is not a String or not one of the four names fails the conversion.
    return -1;
}

int AuthHeader(CommonHttpMsg *msg, CommonJson *header) {
    CommonJson *auth = Common_Json_GetItem(header, -1, "Auth");
    if (!auth) return 0;
    char *value = nullptr;
    if (EncodeAuthorization(auth, &value) < 0) return -1;
    // No value means Auth asked for no scheme, so no header is added.
    int result = value ? AddHeader(msg, "Authorization", value, kSlotsForOthers) : 0;
    WipeText(value);
    TIDE_FREE(value);
    return result;
}

int FromHeaders(CommonHttpMsg *msg, CommonJson *header) {
    CommonJson *from = Common_Json_GetItem(header, -1, "From");
    if (!from) return 0;
    for (const FromMember &f : kFromMembers) {
        const char *text = StringOf(Find(from, f.member));
        if (text && AddHeader(msg, f.header, text, kSlotsForOthers) < 0) return -1;
    }
    return 0;
}

// Every other member of "Header", in document order. Sets *typed when a
// "Content-Type" member replaces the default.
int OtherHeaders(CommonHttpMsg *msg, CommonJson *header, bool *typed) {
    for (CommonJson *node = Common_Json_GetFirstChild(header); node;
         node = Common_Json_GetNext(node)) {
        Member m;
        m.node = node;
        Common_Json_GetAttr(node, 0, &m.name, &m.type, &m.text, &m.intValue, &m.doubleValue);
        if (!m.name) continue;
        bool skip = false;
        // Members handled by their own code are never copied as plain headers; a Content-Length
        // member is ignored because the real length is added last.
        for (const char *name : kNotHeaders) skip = skip || strcasecmp(m.name, name) == 0;
        if (skip) continue;

        char number[512];
        const char *value = nullptr;
        int limit = kSlotsForOthers;
        if (m.type == COMMON_JSON_STRING) {
            value = StringOf(m);
            // Any Connection text other than "Close", in any case, keeps the connection open.
            if (strcasecmp(m.name, "Connection") == 0)
                msg->bKeepAlive = strcasecmp(value, "Close") != 0;
            if (strcasecmp(m.name, "Content-Type") == 0) {
                // An unusable Content-Type is skipped before *typed is set, so the default type is
                // still added.
                if (BreaksLine(value)) continue;
                *typed = true;
                limit = kSlotsForContentType;
            }
        } else if (m.type == COMMON_JSON_NUMBER) {
            // Numbers become decimal text; doubles use printf's "%f", so 1.5 is sent as
            // "1.500000".
            std::snprintf(number, sizeof(number), "%d", m.intValue);
            value = number;
        } else if (m.type == COMMON_JSON_DOUBLE) {
            std::snprintf(number, sizeof(number), "%f", m.doubleValue);
            value = number;
        } else {
            continue;
        }
        if (AddHeader(msg, m.name, value, limit) < 0) return -1;
    }
    return 0;
}

int Body(CommonHttpMsg *msg, CommonJson *envelope, bool typed) {
    CommonJson *data = Common_Json_GetItem(envelope, -1, "/Data");
    // Without a Data member there is no body, no Content-Type and a Content-Length of 0.
    if (!data) return 0;
    // A String NoJsonData holds base64 raw bytes sent as plain text; otherwise the whole Data
    // object is sent as compact JSON.
    const char *raw = StringOf(Find(envelope, "/Data/NoJsonData"));
    char *body = nullptr;
    int len = 0;
    if (raw) {
        body = reinterpret_cast<char *>(
            Common_Base64_Decode(raw, static_cast<unsigned>(std::strlen(raw)), &len));
        // An empty NoJsonData may decode to nothing; that gives an empty body, not a failure.
        if (!body && *raw) return -1;
    } else {
        body = Common_Json_PrintUnformatted(data, &len);
        if (!body) return -1;
    }
    msg->pBody = body;
    msg->nBodyLen = body ? len : 0;
    msg->bBodyAlloc = body ? 1 : 0;
    if (typed) return 0;
    // The default type follows the body's source unless a Content-Type member was already added.
    return AddHeader(msg, "Content-Type", raw ? kTextType : kJsonType, kSlotsForContentType);
}

}  // namespace
}  // namespace tide::http

using namespace tide::http;

int Common_Http_Json2Http(const CommonJson *json, CommonHttpMsg *msg) {
    if (!json || !msg) return -1;
    // The path functions take plain pointers; nothing here changes the envelope.
    auto *envelope = const_cast<CommonJson *>(json);
    CommonJson *header = Common_Json_GetItem(envelope, -1, "/Header");
    if (!header) return -1;

    Member code = Find(header, "Code");
    // A Code member that is not numeric gives no status line.
    bool numeric = code.type == COMMON_JSON_NUMBER || code.type == COMMON_JSON_DOUBLE;
    if (code.node && numeric && StatusLine(msg, header, code) < 0) return -1;
    // Runs after StatusLine so that Uri or Method can turn the record into a request.
    if (RequestLine(msg, header) < 0) return -1;
    const char *version = StringOf(Find(header, "HttpVer"));
    if (version && SetText(msg->pszHttpVer, version) < 0) return -1;

    // Headers are added in this order: Authorization, the From lines, other members in document
    // order, the default Content-Type, then Content-Length.
    bool typed = false;
    if (AuthHeader(msg, header) < 0 || FromHeaders(msg, header) < 0 ||
        OtherHeaders(msg, header, &typed) < 0 || Body(msg, envelope, typed) < 0)
        return -1;
    // HTTP/1.1 is used only when no HttpVer String was given.
    if (!msg->pszHttpVer && SetText(msg->pszHttpVer, "HTTP/1.1") < 0) return -1;

    char length[16];
    std::snprintf(length, sizeof(length), "%d", msg->nBodyLen);
    // Content-Length always comes last and has the final slot to itself; with no body it says 0.
    return AddHeader(msg, "Content-Length", length, COMMON_HTTP_MAX_HEADERS);
}
