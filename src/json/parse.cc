// Text to tree. Lenient by design: every caller reads peers' and other
// services' text, so trailing text is ignored, a string may end with the
// text, and a number is read as far as it goes.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/memory.h"
#include "json/internal.h"
#include "json/text.h"

namespace tide::json {
namespace {

struct Parser {
    const char *error = nullptr;  // where parsing stopped, on failure
    int depth = 0;                // arrays and objects open
};

// Whitespace is every byte from 1 to 32.
TIDE_JSON_HOT const char *SkipSpace(const char *p) {
    while (static_cast<unsigned char>(static_cast<unsigned char>(*p) - 1u) < 32u) ++p;
    return p;
}

inline bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Powers of ten from the C library's pow, so that the table and the
// general case give the same values.
constexpr int kPowTable = 32;
struct Pow10Table {
    double up[kPowTable];
    double down[kPowTable];
    Pow10Table() {
        for (int i = 0; i < kPowTable; ++i) {
            up[i] = std::pow(10.0, i);
            down[i] = std::pow(10.0, -i);
        }
    }
};

double Pow10(int64_t exponent) {
    static const Pow10Table table;
    if (exponent >= 0 && exponent < kPowTable) return table.up[exponent];
    if (exponent < 0 && exponent > -kPowTable) return table.down[-exponent];
    return std::pow(10.0, static_cast<double>(exponent));
}

// Exponents beyond this give infinity or zero anyway; the cap keeps the
// accumulation from overflowing.
constexpr int64_t kExponentCap = 100000;
// The mantissa stops growing here; further integer digits only raise the
// exponent. Keeps «1» followed by 400 zeros finite before scaling.
constexpr double kMantissaCap = 1e300;
// Below this an integer accumulation stays exact after one more digit,
// as the double accumulation would.
constexpr uint64_t kExactLimit = 900000000000000ull;

int Saturate(double value) {
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(value);
}

void StoreNumber(CommonJson *item, bool isDouble, double value) {
    if (isDouble) {
        item->type = COMMON_JSON_DOUBLE;
        item->doubleValue = value;
    } else {
        item->type = COMMON_JSON_NUMBER;
        item->intValue = Saturate(value);
    }
}

// Any number: long mantissas, exponents.
const char *ParseLongNumber(CommonJson *item, const char *p) {
    double sign = 1.0;
    if (*p == '-') {
        sign = -1.0;
        ++p;
    }
    if (*p == '0') ++p;

    uint64_t exact = 0;
    double mantissa = 0.0;
    bool inExact = true;
    int64_t scale = 0;
    auto accumulate = [&](int digit) -> bool {
        if (inExact) {
            if (exact < kExactLimit) {
                exact = exact * 10 + static_cast<uint64_t>(digit);
                return true;
            }
            inExact = false;
            mantissa = static_cast<double>(exact);
        }
        if (mantissa >= kMantissaCap) return false;
        mantissa = mantissa * 10.0 + digit;
        return true;
    };

    if (*p >= '1' && *p <= '9') {
        for (; IsDigit(*p); ++p)
            if (!accumulate(*p - '0')) ++scale;
    }
    bool isDouble = false;
    if (*p == '.') {
        isDouble = true;
        if (IsDigit(p[1])) {
            for (++p; IsDigit(*p); ++p)
                if (accumulate(*p - '0')) --scale;
        }
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        int64_t exponentSign = 1;
        if (*p == '+') {
            ++p;
        } else if (*p == '-') {
            exponentSign = -1;
            ++p;
        }
        int64_t exponent = 0;
        for (; IsDigit(*p); ++p)
            if (exponent < kExponentCap) exponent = exponent * 10 + (*p - '0');
        scale += exponentSign * exponent;
    }
    if (inExact) mantissa = static_cast<double>(exact);

    // A zero mantissa stays zero whatever the exponent (no 0 × inf).
    double value = sign * mantissa;
    if (mantissa != 0.0 && scale != 0) {
        double power = Pow10(scale);
        // Scale in two halves where ten to the whole power has no double
        // (a mantissa of 400 digits with «e-500»).
        if (power == 0.0 || std::isinf(power))
            value = value * Pow10(scale / 2) * Pow10(scale - scale / 2);
        else
            value *= power;
    }

    StoreNumber(item, isDouble, value);
    return p;
}

// The usual number: at most 15 digits and no exponent, accumulated in an
// integer, which gives the same value as the general reading.
constexpr int kShortDigits = 15;

inline const char *ParseNumber(CommonJson *item, const char *p) {
    const char *start = p;
    bool negative = *p == '-';
    if (negative) ++p;
    if (*p == '0') ++p;
    uint64_t digits = 0;
    int count = 0;
    int scale = 0;
    if (*p >= '1' && *p <= '9') {
        for (; IsDigit(*p) && count < kShortDigits; ++p, ++count)
            digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        if (IsDigit(*p)) return ParseLongNumber(item, start);
    }
    bool isDouble = *p == '.';
    if (isDouble && IsDigit(p[1])) {
        for (++p; IsDigit(*p) && count < kShortDigits; ++p, ++count, --scale)
            digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        if (IsDigit(*p)) return ParseLongNumber(item, start);
    }
    if (*p == 'e' || *p == 'E') return ParseLongNumber(item, start);
    if (!isDouble) {
        // Saturated as the double reading would be; fifteen digits are exact
        // in either.
        constexpr uint64_t kMax = static_cast<uint64_t>(INT_MAX);
        item->type = COMMON_JSON_NUMBER;
        if (negative)
            item->intValue = digits > kMax ? INT_MIN : -static_cast<int>(digits);
        else
            item->intValue = digits > kMax ? INT_MAX : static_cast<int>(digits);
        return p;
    }
    double value = negative ? -static_cast<double>(digits) : static_cast<double>(digits);
    if (digits != 0 && scale != 0) value *= Pow10(scale);
    StoreNumber(item, isDouble, value);
    return p;
}

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at *s, never past end; anything else counts as 0.
unsigned ReadHex4(const char *&s, const char *end) {
    int available = end - s < 4 ? static_cast<int>(end - s) : 4;
    unsigned code = 0;
    bool valid = available == 4;
    for (int i = 0; i < available; ++i) {
        int digit = HexDigit(s[i]);
        if (digit < 0) valid = false;
        code = code * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
    }
    s += available;
    return valid ? code : 0;
}

char *PutUtf8(char *out, unsigned code) {
    if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code >> 6));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

char *CopyEscaped(char *out, const char *s, const char *end) {
    while (s < end) {
        if (*s != '\\') {
            *out++ = *s++;
            continue;
        }
        if (++s >= end) break;
        char c = *s++;
        switch (c) {
            case 'b':
                *out++ = '\b';
                break;
            case 'f':
                *out++ = '\f';
                break;
            case 'n':
                *out++ = '\n';
                break;
            case 'r':
                *out++ = '\r';
                break;
            case 't':
                *out++ = '\t';
                break;
            case 'u': {
                unsigned code = ReadHex4(s, end);
                if (code >= 0xDC00 && code <= 0xDFFF) break;  // lone low surrogate
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (end - s < 2 || s[0] != '\\' || s[1] != 'u') break;  // drop the high half
                    s += 2;
                    unsigned low = ReadHex4(s, end);
                    if (low < 0xDC00 || low > 0xDFFF) break;  // drop both
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                if (code != 0) out = PutUtf8(out, code);
                break;
            }
            default:
                *out++ = c;
                break;
        }
    }
    return out;
}

// Bytes that end a run of plain string characters.
struct StringStopTable {
    bool stop[256];
    constexpr StringStopTable() : stop() {
        stop[0] = stop[static_cast<unsigned char>('"')] = stop[static_cast<unsigned char>('\\')] =
            true;
    }
};
constexpr StringStopTable kStringStop;

inline bool Stops(char c) {
    return kStringStop.stop[static_cast<unsigned char>(c)];
}

// The first quote, backslash or terminator from s, four bytes a round; no
// byte past the terminator is read, as each read follows a byte that was
// not the terminator.
TIDE_JSON_HOT const char *SkipPlain(const char *s) {
    for (;; s += 4) {
        if (Stops(s[0])) return s;
        if (Stops(s[1])) return s + 1;
        if (Stops(s[2])) return s + 2;
        if (Stops(s[3])) return s + 3;
    }
}

// Copies a run of n bytes; most keys and values are short, and for them
// two overlapping word moves cost less than the library call.
TIDE_JSON_HOT void CopyRun(char *to, const char *from, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

// Parses a string at p (which must hold a double quote) into a new block.
// The string ends at the closing quote or with the text.
TIDE_JSON_HOT const char *ParseString(const char *p, char **result, Parser &parser) {
    if (*p != '"') {
        parser.error = p;
        return nullptr;
    }
    const char *start = p + 1;
    const char *s = start;
    size_t pairs = 0;
    for (;;) {
        s = SkipPlain(s);
        if (*s != '\\') break;  // the closing quote or the end of the text
        if (s[1] == 0) {        // a backslash that ends the text escapes nothing
            ++pairs;
            ++s;
            break;
        }
        ++pairs;
        s += 2;
    }
    const char *end = s;
    size_t units = static_cast<size_t>(end - start) - pairs;
    if (units >= static_cast<size_t>(INT_MAX)) {
        parser.error = p;
        return nullptr;
    }
    auto *copy = static_cast<char *>(
        common::FastMalloc(static_cast<int>(units + 1), "parse_string", 462));
    if (!copy) {
        parser.error = p;
        return nullptr;
    }
    char *tail;
    if (pairs == 0) {
        CopyRun(copy, start, units);
        tail = copy + units;
    } else {
        tail = CopyEscaped(copy, start, end);
    }
    *tail = 0;
    *result = copy;
    return *end == '"' ? end + 1 : end;
}

// Keys, one per member, take the parse inlined; string values, in every
// value's switch, share this one copy of it.
__attribute__((noinline)) const char *ParseStringValue(CommonJson *item, const char *p,
                                                       Parser &parser) {
    const char *after = ParseString(p, &item->value, parser);
    if (after) item->type = COMMON_JSON_STRING;
    return after;
}

inline const char *ParseValue(CommonJson *item, const char *p, Parser &parser);

inline const char *ParseArray(CommonJson *item, const char *p, Parser &parser) {
    if (++parser.depth > COMMON_JSON_MAX_DEPTH) {
        parser.error = p;
        return nullptr;
    }
    item->type = COMMON_JSON_ARRAY;
    p = SkipSpace(p + 1);
    if (*p == ']') {
        --parser.depth;
        return p + 1;
    }
    // Cleared by copying: a string clear of this size is slower.
    static constexpr CommonJson *kNullTable[COMMON_JSON_ARRAY_STEP] = {};
    constexpr int kBytes = static_cast<int>(sizeof kNullTable);
    item->pArrays = static_cast<CommonJson **>(common::FastMalloc(kBytes, "parse_array", 727));
    if (!item->pArrays) {
        parser.error = p;
        return nullptr;
    }
    std::memcpy(item->pArrays, kNullTable, kBytes);
    item->arraySize = COMMON_JSON_ARRAY_STEP;
    for (;;) {
        if (item->arrayCount >= item->arraySize)
            Common_cJSON_ArrayCheckAndRealloc_ex(item, "parse_array", __LINE__);
        CommonJson *child =
            item->arrayCount < item->arraySize ? NewNodeInline(0, "parse_array", __LINE__) : nullptr;
        if (!child) {
            parser.error = p;
            return nullptr;
        }
        const char *after = ParseValue(child, SkipSpace(p), parser);
        if (!after) {
            Common_cJSON_Delete_ex(child, "parse_array", __LINE__);
            return nullptr;
        }
        child->parent = item;
        item->pArrays[item->arrayCount++] = child;
        p = SkipSpace(after);
        if (*p != ',') break;
        ++p;
    }
    if (*p != ']') {
        parser.error = p;
        return nullptr;
    }
    --parser.depth;
    return p + 1;
}

inline const char *ParseObject(CommonJson *item, const char *p, Parser &parser) {
    if (++parser.depth > COMMON_JSON_MAX_DEPTH) {
        parser.error = p;
        return nullptr;
    }
    item->type = COMMON_JSON_OBJECT;
    p = SkipSpace(p + 1);
    if (*p == '}') {
        --parser.depth;
        return p + 1;
    }
    for (;;) {
        // Linked before anything is parsed into it, so that a failure
        // deletes it with the tree.
        CommonJson *member = NewNodeInline(0, "parse_object", __LINE__);
        if (!member) {
            parser.error = p;
            return nullptr;
        }
        LinkLast(item, member);
        p = ParseString(SkipSpace(p), &member->name, parser);
        if (!p) return nullptr;
        p = SkipSpace(p);
        if (*p != ':') {
            parser.error = p;
            return nullptr;
        }
        p = ParseValue(member, SkipSpace(p + 1), parser);
        if (!p) return nullptr;
        p = SkipSpace(p);
        if (*p != ',') break;
        ++p;
    }
    if (*p != '}') {
        parser.error = p;
        return nullptr;
    }
    --parser.depth;
    return p + 1;
}

// The one call per nesting level: scalars, most of the values, are read
// in the loop of their array or object without one.
__attribute__((noinline)) const char *ParseNested(CommonJson *item, const char *p,
                                                  Parser &parser) {
    return *p == '[' ? ParseArray(item, p, parser) : ParseObject(item, p, parser);
}

__attribute__((always_inline)) inline const char *ParseValue(CommonJson *item, const char *p,
                                                             Parser &parser) {
    if (!p) return nullptr;
    switch (*p) {
        case 'n':
            if (std::strncmp(p, "null", 4) == 0) {
                item->type = COMMON_JSON_NULL;
                return p + 4;
            }
            break;
        case 'f':
            if (std::strncmp(p, "false", 5) == 0) {
                item->type = COMMON_JSON_FALSE;
                return p + 5;
            }
            break;
        case 't':
            if (std::strncmp(p, "true", 4) == 0) {
                item->type = COMMON_JSON_TRUE;
                item->intValue = 1;
                return p + 4;
            }
            break;
        case '"':
            return ParseStringValue(item, p, parser);
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return ParseNumber(item, p);
        case '[':
        case '{':
            return ParseNested(item, p, parser);
        default:
            break;
    }
    parser.error = p;
    return nullptr;
}

}  // namespace
}  // namespace tide::json

using namespace tide::json;

CommonJson *Common_cJSON_ParseWithOpts(const char *text, const char **end, const char **error,
                                       int requireNullTerminated) {
    if (error) *error = nullptr;
    if (!text) return nullptr;
    CommonJson *root = NewNode(0, __func__, __LINE__);
    if (!root) {
        // Out of memory before the first byte: parsing stopped there.
        if (error) *error = text;
        return nullptr;
    }
    Parser parser;
    const char *p = ParseValue(root, SkipSpace(text), parser);
    if (p && requireNullTerminated) {
        p = SkipSpace(p);
        if (*p) {
            parser.error = p;
            p = nullptr;
        }
    }
    if (!p) {
        if (error) *error = parser.error;
        Common_cJSON_Delete_ex(root, __func__, __LINE__);
        return nullptr;
    }
    if (end) *end = p;
    return root;
}

CommonJson *Common_cJSON_Parse(const char *text, const char **end, const char **error) {
    return Common_cJSON_ParseWithOpts(text, end, error, 0);
}
