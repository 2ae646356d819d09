// "Authorization" credentials, Basic and Digest, both ways.
//
// Decoded passwords are secrets: they are never logged, and the plain
// texts built here are wiped before their memory goes back.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/base64.h"
#include "common/memory.h"
#include "http/internal.h"
#include "json/json.h"

namespace tide::http {
namespace {

// Writes go through a volatile pointer so the compiler cannot drop them as dead stores just before
// the block is released.
void Wipe(void *block, size_t len) {
    auto *p = static_cast<volatile unsigned char *>(block);
    while (len--) *p++ = 0;
}

// Stores a text that need not be zero-terminated as a String member; when the copy cannot be made,
// the member is simply not set.
void SetText(CommonJson *object, const char *key, std::string_view text) {
    // Member texts are copied from a zero-terminated string.
    char *copy = TIDE_STRNDUP(text.data(), static_cast<int>(text.size()));
    if (!copy) return;
    Common_Json_SetAttrValue(object, -1, key, COMMON_JSON_STRING, copy, 0, 0);
    // The copy may hold a password, so it is cleared before its memory goes back.
    Wipe(copy, text.size());
    TIDE_FREE(copy);
}

// Method is set to Basic even when the credentials cannot be decoded, so the scheme still shows.
void DecodeBasic(CommonJson *auth, const char *encoded) {
    Common_Json_SetAttrValue(auth, -1, "Method", COMMON_JSON_NUMBER, nullptr,
                             COMMON_HTTP_AUTH_BASIC, 0);
    int len = 0;
    unsigned char *plain =
        Common_Base64_Decode(encoded, static_cast<unsigned>(std::strlen(encoded)), &len);
    if (!plain) return;
    std::string_view text(reinterpret_cast<const char *>(plain),
                          strnlen(reinterpret_cast<const char *>(plain), static_cast<size_t>(len)));
    // Only the first colon splits: "user:pa:ss" gives UserName "user" and Password "pa:ss";
    // without a colon the whole text is the user name and no Password is set.
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        SetText(auth, "UserName", text);
    } else {
        SetText(auth, "UserName", text.substr(0, colon));
        SetText(auth, "Password", text.substr(colon + 1));
    }
    Wipe(plain, static_cast<size_t>(len));
    TIDE_FREE(plain);
}

// In the order an outgoing credential writes them.
struct DigestParam {
    const char *name;    // as written in the credential
    const char *member;  // below "Header/Auth", or below "Header/Auth/Digest"
    // True puts the member under "Digest"; only username sits directly under "Auth".
    bool inDigest;
    bool quotedOnly;  // the others may also come bare, ending at a comma
};
constexpr DigestParam kDigestParams[] = {
    {"username", "UserName", false, true},
    {"realm", "Realm", true, true},
    {"nonce", "Nonce", true, true},
    {"uri", "Uri", true, true},
    {"response", "Response", true, true},
    {"opaque", "Opaque", true, true},
    {"nc", "Nc", true, false},
    {"cnonce", "Cnonce", true, true},
    {"qop", "Qop", true, false},
};
constexpr size_t kDigestParamCount = sizeof(kDigestParams) / sizeof(kDigestParams[0]);

// Walks the parameters one by one, so that a name is only ever matched
// where a parameter starts ("nonce" is not found inside "cnonce", nor in
// a quoted value); the first occurrence of each counts.
void DecodeDigest(CommonJson *auth, const char *params) {
    Common_Json_SetAttrValue(auth, -1, "Method", COMMON_JSON_NUMBER, nullptr,
                             COMMON_HTTP_AUTH_DIGEST, 0);
    CommonJson *digest =
        Common_Json_SetAttrValue(auth, -1, "Digest", COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!digest) return;
    // Marks parameters already stored, so a repeated name keeps its first value.
    bool seen[kDigestParamCount] = {};
    std::string_view rest(params);
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(" \t,");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // A token reaching a comma before any '=' has no value and is skipped.
        size_t eq = rest.find_first_of("=,");
        if (eq == std::string_view::npos || rest[eq] == ',') {
            rest.remove_prefix(eq == std::string_view::npos ? rest.size() : eq);
            continue;
        }
        std::string_view name = rest.substr(0, eq);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        rest.remove_prefix(eq + 1);
        bool quoted = !rest.empty() && rest.front() == '"';
        std::string_view value;
        if (quoted) {
            // A quoted value ends at the next quote, commas inside it included; with no closing
            // quote it runs to the end of the text.
            size_t close = rest.find('"', 1);
            size_t end = close == std::string_view::npos ? rest.size() : close;
            value = rest.substr(1, end - 1);
            rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
        } else {
            size_t comma = rest.find(',');
            value = rest.substr(0, comma);
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
        }
        for (size_t i = 0; i < kDigestParamCount; i++) {
            const DigestParam &p = kDigestParams[i];
            // Names match case-insensitively and over their whole length, so "NONCE" counts but
            // "nonces" does not.
            if (seen[i] || name.size() != std::strlen(p.name) ||
                strncasecmp(name.data(), p.name, name.size()) != 0)
                continue;
            // A bare value for a quoted-only parameter is dropped without marking it seen, so a
            // later quoted occurrence can still fill it.
            if (p.quotedOnly && !quoted) break;
            seen[i] = true;
            SetText(p.inDigest ? digest : auth, p.member, value);
            break;
        }
    }
}

// Appends to a value of bounded length; false once it would not fit.
struct Bounded {
    char text[COMMON_HTTP_MAX_AUTH_VALUE + 1];
    size_t len = 0;
    bool Add(std::string_view part) {
        // len never passes the bound, so subtracting it cannot wrap; a part that does not fit
        // leaves the text unchanged.
        if (part.size() > COMMON_HTTP_MAX_AUTH_VALUE - len) return false;
        std::memcpy(text + len, part.data(), part.size());
        len += part.size();
        text[len] = 0;
        return true;
    }
    ~Bounded() { Wipe(text, sizeof(text)); }
};

// Null for a missing or non-String member; a String without text reads as an empty one.
const char *MemberText(CommonJson *auth, const char *path) {
    int type = 0;
    const char *text = nullptr;
    if (!Common_Json_GetAttrValue(auth, -1, path, &type, &text, nullptr, nullptr)) return nullptr;
    return type == COMMON_JSON_STRING ? (text ? text : "") : nullptr;
}

// A missing user name or password counts as empty; UserName "a" and Password "b" give "a:b" and
// then "Basic YTpi".
int EncodeBasic(CommonJson *auth, char **value) {
    const char *user = MemberText(auth, "UserName");
    const char *password = MemberText(auth, "Password");
    Bounded plain;
    if (!plain.Add(user ? user : "") || !plain.Add(":") || !plain.Add(password ? password : ""))
        return -1;
    char *encoded = Common_Base64_Encode(reinterpret_cast<const unsigned char *>(plain.text),
                                         static_cast<int>(plain.len), nullptr);
    if (!encoded) return -1;
    Bounded header;
    bool fits = header.Add("Basic ") && header.Add(encoded);
    // The encoding reveals the password as much as the plain text does, so it is cleared as well.
    Wipe(encoded, std::strlen(encoded));
    TIDE_FREE(encoded);
    if (!fits) return -1;
    *value = TIDE_STRDUP(header.text);
    return *value ? 0 : -1;
}

// Writes every present parameter quoted, in table order, separated by ", "; with none present the
// value is "Digest " alone.
int EncodeDigest(CommonJson *auth, char **value) {
    Bounded header;
    bool fits = header.Add("Digest ");
    bool first = true;
    for (const DigestParam &param : kDigestParams) {
        char path[32];
        std::snprintf(path, sizeof(path), "%s%s", param.inDigest ? "Digest/" : "", param.member);
        const char *text = MemberText(auth, path);
        // A quote would end the quoted value early; such a value is left out.
        if (!text || std::strchr(text, '"')) continue;
        // Once an Add fails, the && chain stops adding, and the -1 below reports it.
        if (!first) fits = fits && header.Add(", ");
        fits = fits && header.Add(param.name) && header.Add("=\"") && header.Add(text) &&
               header.Add("\"");
        first = false;
    }
    if (!fits) return -1;
    *value = TIDE_STRDUP(header.text);
    return *value ? 0 : -1;
}

}  // namespace

void DecodeAuthorization(CommonJson *header, const char *value) {
    CommonJson *auth =
        Common_Json_SetAttrValue(header, -1, "Auth", COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!auth) return;
    // The scheme is matched in any case and must be followed by a space; any other scheme leaves
    // the Auth object created but empty.
    if (strncasecmp(value, "Basic ", 6) == 0)
        DecodeBasic(auth, value + 6);
    else if (strncasecmp(value, "Digest ", 7) == 0)
        DecodeDigest(auth, value + 7);
}

// A missing or non-numeric Method, or one that is neither Basic nor Digest, returns 0 with *value
// null, meaning no header.
int EncodeAuthorization(CommonJson *auth, char **value) {
    *value = nullptr;
    int type = 0, method = 0;
    if (!Common_Json_GetAttrValue(auth, -1, "Method", &type, nullptr, &method, nullptr) ||
        type != COMMON_JSON_NUMBER)
        return 0;
    if (method == COMMON_HTTP_AUTH_BASIC) return EncodeBasic(auth, value);
    if (method == COMMON_HTTP_AUTH_DIGEST) return EncodeDigest(auth, value);
    return 0;
}

void WipeText(char *text) {
    if (text) Wipe(text, std::strlen(text));
}

}  // namespace tide::http
