// Structured field values (RFC 8941) as far as signed requests use them:
// dictionaries whose members are inner lists or bare items with
// parameters.
#include "http/signature_fields.h"

#include <cstdio>
#include <cstring>

#include "common/base64.h"
#include "common/memory.h"

namespace {

// Fifteen digits keep the magnitude below 10^15, so value * 10 in BareItem cannot overflow an
// int64_t.
constexpr int kMaxIntegerDigits = 15;  // RFC 8941's bound

enum ItemKind { kString, kBytes, kInteger, kToken, kBoolean };

// integer holds both an integer's value and a boolean's 0 or 1; text is used by strings, byte
// sequences and tokens.
struct Item {
    ItemKind kind = kToken;
    CommonHttpSigText text;  // string: between the quotes; bytes: between the colons
    int64_t integer = 0;
};

// Scans the half-open range [p, end). Peek gives 0 at the end, so a test of the next character
// simply fails there without a separate bounds check.
struct Scanner {
    const char *p;
    const char *end;
    bool More() const { return p < end; }
    char Peek() const { return p < end ? *p : 0; }
    void SkipSpaces() {
        while (p < end && *p == ' ') ++p;
    }
    void SkipOws() {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
    }
};

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return IsLcAlpha(c) || (c >= 'A' && c <= 'Z'); }

// A key starts with a lowercase letter or '*' and goes on with lowercase letters, digits and
// "_-.*". On false, p has not moved; on true, key points into the scanned value.
bool Key(Scanner &s, CommonHttpSigText *key) {
    const char *start = s.p;
    if (!(IsLcAlpha(s.Peek()) || s.Peek() == '*')) return false;
    while (s.More() && (IsLcAlpha(*s.p) || IsDigit(*s.p) || std::strchr("_-.*", *s.p))) ++s.p;
    key->text = start;
    key->len = static_cast<int>(s.p - start);
    return true;
}

// Chooses the item type from its first character. On false, p may already have advanced, so
// callers give up on the whole value rather than retry.
bool BareItem(Scanner &s, Item *item) {
    const char c = s.Peek();
    const char *start = s.p;
    if (c == '"') {
        ++s.p;
        start = s.p;
        // Printable ASCII; an escape is never needed by a camera's values.
        while (s.More() && *s.p != '"') {
            if (*s.p == '\\' || *s.p < 0x20 || *s.p > 0x7e) return false;
            ++s.p;
        }
        if (!s.More()) return false;
        item->kind = kString;
        item->text = {start, static_cast<int>(s.p - start)};
        ++s.p;
        return true;
    }
    // Only the Base64 alphabet is checked here; FindBytes checks the length and decodes.
    if (c == ':') {
        ++s.p;
        start = s.p;
        while (s.More() && (IsAlpha(*s.p) || IsDigit(*s.p) || std::strchr("+/=", *s.p))) ++s.p;
        if (s.Peek() != ':') return false;
        item->kind = kBytes;
        item->text = {start, static_cast<int>(s.p - start)};
        ++s.p;
        return true;
    }
    if (c == '-' || IsDigit(c)) {
        const bool negative = c == '-';
        if (negative) ++s.p;
        int64_t value = 0;
        int digits = 0;
        while (s.More() && IsDigit(*s.p)) {
            // The digit count is checked before value is multiplied, so a sixteenth digit is
            // refused before it could overflow.
            if (++digits > kMaxIntegerDigits) return false;
            value = value * 10 + (*s.p++ - '0');
        }
        // Decimals have no use here: refused with what is not a number.
        if (digits == 0 || s.Peek() == '.') return false;
        item->kind = kInteger;
        item->integer = negative ? -value : value;
        return true;
    }
    if (IsAlpha(c) || c == '*') {
        while (s.More() && (IsAlpha(*s.p) || IsDigit(*s.p) || std::strchr(":/!#$%&'*+-.^_`|~", *s.p))) ++s.p;
        item->kind = kToken;
        item->text = {start, static_cast<int>(s.p - start)};
        return true;
    }
    // Only "?0" and "?1" are booleans; the digit becomes integer 0 or 1.
    if (c == '?') {
        ++s.p;
        if (s.Peek() != '0' && s.Peek() != '1') return false;
        item->kind = kBoolean;
        item->integer = *s.p++ - '0';
        return true;
    }
    return false;
}

// Compares exact length and bytes, so the match is case-sensitive and "alg" does not match
// "algorithm".
bool KeyIs(CommonHttpSigText key, const char *name) {
    return key.len == static_cast<int>(std::strlen(name)) && std::memcmp(key.text, name, key.len) == 0;
}

// Parameters after an item; those of a signature go to input when given.
bool Params(Scanner &s, CommonHttpSigInput *input) {
    // Each parameter is ';', optional spaces, a key and an optional "=item". A key without a value
    // is boolean true, as the defaults below set.
    while (s.Peek() == ';') {
        ++s.p;
        s.SkipSpaces();
        CommonHttpSigText key;
        if (!Key(s, &key)) return false;
        Item value;
        value.kind = kBoolean;
        value.integer = 1;
        if (s.Peek() == '=') {
            ++s.p;
            if (!BareItem(s, &value)) return false;
        }
        if (!input) continue;
        if (KeyIs(key, "created")) {
            // created must be an integer and may appear only once. A second one, or a string,
            // makes the whole input malformed.
            if (value.kind != kInteger || input->hasCreated) return false;
            input->hasCreated = true;
            input->created = value.integer;
            continue;
        }
        CommonHttpSigText *text = KeyIs(key, "keyid")  ? &input->keyid
                                  : KeyIs(key, "nonce") ? &input->nonce
                                  : KeyIs(key, "alg")   ? &input->alg
                                  : KeyIs(key, "tag")   ? &input->tag
                                                        : nullptr;
        if (!text) continue;  // "expires" and later ones: covered, not read
        // A second keyid, nonce, alg or tag finds text already set and is refused, as is any value
        // that is not a string.
        if (value.kind != kString || text->text) return false;
        *text = value.text;
    }
    return true;
}

// The index into kNames becomes the component, so the names' order must follow the enum's values.
bool ComponentOf(const Item &item, CommonHttpSigComponent *out) {
    constexpr const char *kNames[] = {"@method", "@target-uri", "content-digest"};
    if (item.kind != kString) return false;
    for (int i = 0; i < COMMON_HTTPSIG_COMPONENTS; ++i) {
        if (KeyIs(item.text, kNames[i])) {
            *out = static_cast<CommonHttpSigComponent>(i);
            return true;
        }
    }
    return false;
}

// An inner list of the three components, each once and without
// parameters of its own.
bool ComponentList(Scanner &s, CommonHttpSigInput *input) {
    // Each item must be a known component, unseen so far, with no parameters, and followed by a
    // space or ')'. The seen bitmask refuses duplicates. With three distinct components out of
    // three, "(\"@method\" \"@target-uri\" \"content-digest\")" is accepted in any order, and "()"
    // fails the final count.
    if (s.Peek() != '(') return false;
    ++s.p;
    int count = 0;
    unsigned seen = 0;
    for (;;) {
        s.SkipSpaces();
        if (s.Peek() == ')') break;
        Item item;
        CommonHttpSigComponent component;
        if (count == COMMON_HTTPSIG_COMPONENTS || !BareItem(s, &item) || !ComponentOf(item, &component)) return false;
        if (seen & (1u << component) || s.Peek() == ';') return false;
        seen |= 1u << component;
        input->components[count++] = component;
        if (s.Peek() != ' ' && s.Peek() != ')') return false;
    }
    ++s.p;
    return count == COMMON_HTTPSIG_COMPONENTS;
}

// Skips a member's value: an inner list or a bare item, and parameters.
bool SkipValue(Scanner &s, Item *item) {
    // Parses but keeps nothing from an inner list, whose item is then a token with empty text, so
    // FindBytes refuses a list under the key it seeks.
    if (s.Peek() == '(') {
        ++s.p;
        for (;;) {
            s.SkipSpaces();
            if (s.Peek() == ')') break;
            Item inner;
            if (!BareItem(s, &inner) || !Params(s, nullptr)) return false;
            if (s.Peek() != ' ' && s.Peek() != ')') return false;
        }
        ++s.p;
        item->kind = kToken;
        item->text = {};
    } else if (!BareItem(s, item)) {
        return false;
    }
    return Params(s, nullptr);
}

bool ValueScanner(const char *value, Scanner *s) {
    if (!value) return false;
    // Reads at most one byte past the limit, enough to tell an overlong value without scanning all
    // of it.
    const size_t len = strnlen(value, COMMON_HTTPSIG_MAX_FIELD + 1);
    if (len > static_cast<size_t>(COMMON_HTTPSIG_MAX_FIELD)) return false;
    *s = {value, value + len};
    s->SkipSpaces();
    return true;
}

// Goes to the next member of a dictionary: false at its end or when it
// is malformed.
bool NextMember(Scanner &s) {
    // Optional whitespace, a comma and optional whitespace. A trailing comma with nothing after it
    // ends the dictionary.
    s.SkipOws();
    if (!s.More()) return false;
    if (*s.p++ != ',') return false;
    s.SkipOws();
    return s.More();
}

// The byte sequence that the dictionary holds under key, decoded into
// out (size bytes exactly).
int FindBytes(const char *value, CommonHttpSigText key, unsigned char *out, int size) {
    Scanner s{};
    if (!ValueScanner(value, &s)) return -1;
    do {
        CommonHttpSigText name;
        Item item;
        if (!Key(s, &name)) return -1;
        if (s.Peek() != '=') return -1;
        ++s.p;
        if (!SkipValue(s, &item)) return -1;
        // Members are parsed in full before the name test, so a malformed member before the wanted
        // one fails the lookup.
        if (name.len != key.len || std::memcmp(name.text, key.text, key.len) != 0) continue;
        if (item.kind != kBytes) return -1;
        // Canonical Base64 only, so that one signature has one spelling.
        if (item.text.len != (size + 2) / 3 * 4) return -1;
        int decoded = 0;
        unsigned char *bytes = Common_Base64_Decode(item.text.text, static_cast<unsigned>(item.text.len), &decoded);
        if (!bytes) return -1;
        // The decoded count must also equal size, so that exactly size bytes are copied into out.
        const bool ok = decoded == size;
        if (ok) std::memcpy(out, bytes, static_cast<size_t>(size));
        TIDE_FREE(bytes);
        return ok ? 0 : -1;
    } while (NextMember(s));
    return -1;
}

}  // namespace

int Common_HttpSig_ParseInput(const char *value, CommonHttpSigInput *input) {
    Scanner s{};
    if (!input || !ValueScanner(value, &s)) return -1;
    *input = {};
    // The label is the dictionary key of the first member. It must be followed directly by '='.
    if (!Key(s, &input->label) || s.Peek() != '=') return -1;
    ++s.p;
    // params spans from '(' to the end of the last parameter, kept as sent for the
    // "@signature-params" line of the base.
    const char *params = s.p;
    if (!ComponentList(s, input) || !Params(s, input)) return -1;
    input->params = {params, static_cast<int>(s.p - params)};
    // Whatever follows must be further members, which are not read.
    s.SkipOws();
    // Only the first member is read. Anything after it must begin with a comma.
    return !s.More() || *s.p == ',' ? 0 : -1;
}

int Common_HttpSig_Signature(const char *value, CommonHttpSigText label,
                             unsigned char signature[COMMON_HTTPSIG_SIGNATURE_SIZE]) {
    // An empty label is refused, so that it cannot match a member by accident.
    if (!label.text || label.len <= 0) return -1;
    return FindBytes(value, label, signature, COMMON_HTTPSIG_SIGNATURE_SIZE);
}

int Common_HttpSig_Digest(const char *value, unsigned char digest[COMMON_HTTPSIG_DIGEST_SIZE]) {
    // Looks up the member whose key is "sha-512", 7 bytes, in the digest dictionary.
    return FindBytes(value, {"sha-512", 7}, digest, COMMON_HTTPSIG_DIGEST_SIZE);
}

int Common_HttpSig_Base(const CommonHttpSigInput &input, const char *method, const char *targetUri,
                        const char *contentDigest, char *out, int size) {
    // The lines follow the order of input.components, which is the order the signer listed them.
    if (!method || !targetUri || !contentDigest || !out || size <= 0) return -1;
    int used = 0;
    for (CommonHttpSigComponent component : input.components) {
        const char *name = component == COMMON_HTTPSIG_METHOD       ? "@method"
                           : component == COMMON_HTTPSIG_TARGET_URI ? "@target-uri"
                                                                    : "content-digest";
        const char *text = component == COMMON_HTTPSIG_METHOD       ? method
                           : component == COMMON_HTTPSIG_TARGET_URI ? targetUri
                                                                    : contentDigest;
        // A line break in a value would forge a line of the base.
        if (std::strpbrk(text, "\r\n")) return -1;
        // Each line is the quoted name, ": " and the value, such as "\"@method\": GET\n", 15
        // bytes. A result of size - used or more means it was cut, so the whole base is refused.
        const int n = std::snprintf(out + used, static_cast<size_t>(size - used), "\"%s\": %s\n", name, text);
        if (n < 0 || n >= size - used) return -1;
        used += n;
    }
    // The last line has no line break after it. It repeats params byte for byte, so both sides
    // sign the same text.
    const int n = std::snprintf(out + used, static_cast<size_t>(size - used), "\"@signature-params\": %.*s",
                                input.params.len, input.params.text);
    if (n < 0 || n >= size - used) return -1;
    // The returned length excludes the terminating zero that snprintf wrote.
    return used + n;
}
