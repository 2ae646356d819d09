// Tree to text. The whole document is measured first and then written
// into one block of exactly that size: no block is ever reallocated and
// nothing but the result is allocated.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/memory.h"
#include "json/internal.h"
#include "json/text.h"

namespace tide::json {
namespace {

// Printed size of each byte inside a string: 1, a two-character escape, or
// the six characters of \u00XX.
struct EscapeTable {
    unsigned char size[256];
    char letter[256];
    constexpr EscapeTable() : size(), letter() {
        for (int i = 0; i < 256; ++i) size[i] = i < 32 ? 6 : 1;
        const char pairs[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                 {'\n', 'n'}, {'\f', 'f'},  {'\r', 'r'}};
        for (const auto &pair : pairs) {
            size[static_cast<unsigned char>(pair[0])] = 2;
            letter[static_cast<unsigned char>(pair[0])] = pair[1];
        }
    }
};
constexpr EscapeTable kEscape;

// Large enough for "%.0f" of any value below 1e60 and for "%e".
constexpr int kDoubleBlock = 64;

// The text of a Double into buffer; its length. Infinity and NaN have no
// JSON form, so they print as null rather than make the whole text invalid.
int FormatDouble(char (&buffer)[kDoubleBlock], double d) {
    if (!std::isfinite(d)) {
        std::memcpy(buffer, "null", 5);
        return 4;
    }
    // Integral values below 1e60 print without a fraction, within about 2.2e-16 of their floor:
    // 3.0 gives "3", -2.0 gives "-2" and 1e10 gives "10000000000" rather than exponent form.
    if (std::fabs(std::floor(d) - d) <= 2.220446049250313e-16 && std::fabs(d) < 1e60)
        return std::snprintf(buffer, sizeof buffer, "%.0f", d);
    // Only non-integral values get here: 1234567890.5 is above 1e9 and gives "1.234568e+09", 1e-7
    // gives "1.000000e-07", and 0.5 falls through to "0.500000".
    if (std::fabs(d) < 1e-6 || std::fabs(d) > 1e9)
        return std::snprintf(buffer, sizeof buffer, "%e", d);
    return std::snprintf(buffer, sizeof buffer, "%f", d);
}

int FormatInt(char *out, int value) {
    char digits[12];
    int n = 0;
    // Negating in unsigned arithmetic keeps INT_MIN exact (0u - 0x80000000 is 2147483648, which no
    // int holds). Digits are collected lowest first, so -305 fills "503" and is written as "-305",
    // length 4.
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    int length = 0;
    if (value < 0) out[length++] = '-';
    while (n) out[length++] = digits[--n];
    return length;
}

// Measuring runs the same formatter into scratch space, so the counted and written lengths of a
// Number cannot differ.
int IntLength(int value) {
    char scratch[12];
    return FormatInt(scratch, value);
}

// Counts both quotes plus each byte's escaped size: the three bytes a, quote, b measure 2 + 1 + 2
// + 1 = 6. A null string measures 0, matching WriteString, which writes nothing for it, not even
// quotes.
size_t StringLength(const char *s) {
    if (!s) return 0;
    size_t length = 2;
    for (auto *u = reinterpret_cast<const unsigned char *>(s); *u; ++u) length += kEscape.size[*u];
    return length;
}

char *WriteString(char *out, const char *s) {
    if (!s) return out;
    *out++ = '"';
    for (auto *u = reinterpret_cast<const unsigned char *>(s); *u; ++u) {
        unsigned char c = *u;
        if (kEscape.size[c] == 1) {
            *out++ = static_cast<char>(c);
        } else if (kEscape.letter[c]) {
            *out++ = '\\';
            *out++ = kEscape.letter[c];
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            std::memcpy(out, "\\u00", 4);
            out[4] = kHex[c >> 4];
            out[5] = kHex[c & 15];
            out += 6;
        }
    }
    *out++ = '"';
    return out;
}

// Lengths of the fixed pieces.
inline size_t Tabs(int depth) {
    // Clamped at zero because an empty object at depth 0 asks for depth - 1 tabs before its
    // closing brace.
    return depth > 0 ? static_cast<size_t>(depth) : 0;
}

// Write must emit exactly the bytes Measure counts for the same node and depth, because Print
// allocates that size and Write never checks bounds. A change to any separator, indent or escape
// has to be made in both passes.
class Printer {
  public:
    explicit Printer(bool formatted) : formatted_(formatted) {}

    // Length of the node's text, or SIZE_MAX when it cannot be printed.
    size_t Measure(const CommonJson *node, int depth) const {
        // Only the low byte is the type code. Any other code makes Measure fail, which also fails
        // every container around it, so Write's default case is only reached for objects.
        switch (node->type & 0xFF) {
            case COMMON_JSON_FALSE:
                return 5;
            case COMMON_JSON_TRUE:
                return 4;
            case COMMON_JSON_NULL:
                return 4;
            case COMMON_JSON_NUMBER:
                return static_cast<size_t>(IntLength(node->intValue));
            case COMMON_JSON_DOUBLE: {
                char buffer[kDoubleBlock];
                return static_cast<size_t>(FormatDouble(buffer, node->doubleValue));
            }
            case COMMON_JSON_STRING:
                return StringLength(node->value);
            case COMMON_JSON_ARRAY:
                return MeasureArray(node, depth);
            case COMMON_JSON_OBJECT:
                return MeasureObject(node, depth);
            default:
                return SIZE_MAX;
        }
    }

    // Has no depth check and no failure result, so it relies on Measure having succeeded on the
    // same tree.
    char *Write(const CommonJson *node, int depth, char *out) const {
        switch (node->type & 0xFF) {
            case COMMON_JSON_FALSE:
                return Put(out, "false", 5);
            case COMMON_JSON_TRUE:
                return Put(out, "true", 4);
            case COMMON_JSON_NULL:
                return Put(out, "null", 4);
            case COMMON_JSON_NUMBER:
                return out + FormatInt(out, node->intValue);
            case COMMON_JSON_DOUBLE: {
                char buffer[kDoubleBlock];
                return Put(out, buffer,
                           static_cast<size_t>(FormatDouble(buffer, node->doubleValue)));
            }
            case COMMON_JSON_STRING:
                return WriteString(out, node->value);
            case COMMON_JSON_ARRAY:
                return WriteArray(node, depth, out);
            default:
                return WriteObject(node, depth, out);
        }
    }

  private:
    static char *Put(char *out, const char *text, size_t length) {
        std::memcpy(out, text, length);
        return out + length;
    }
    static char *PutTabs(char *out, int count) {
        size_t n = Tabs(count);
        std::memset(out, '\t', n);
        return out + n;
    }

    // Container at printing depth d is nested d + 1 deep.
    static bool TooDeep(int depth) { return depth >= COMMON_JSON_MAX_DEPTH; }

    size_t MeasureArray(const CommonJson *node, int depth) const {
        if (TooDeep(depth)) return SIZE_MAX;
        // A missing element array counts as empty, and null slots are skipped without a separator:
        // elements 1, a null slot and 2 print as "[1, 2]" formatted or "[1,2]" compact.
        int count = node->pArrays ? node->arrayCount : 0;
        size_t total = 2;
        int printed = 0;
        for (int i = 0; i < count; ++i) {
            const CommonJson *element = node->pArrays[i];
            if (!element) continue;
            size_t length = Measure(element, depth + 1);
            if (length == SIZE_MAX) return SIZE_MAX;
            total += length + (printed++ ? (formatted_ ? 2 : 1) : 0);
        }
        return total;
    }

    char *WriteArray(const CommonJson *node, int depth, char *out) const {
        int count = node->pArrays ? node->arrayCount : 0;
        *out++ = '[';
        int printed = 0;
        for (int i = 0; i < count; ++i) {
            const CommonJson *element = node->pArrays[i];
            if (!element) continue;
            if (printed++) {
                *out++ = ',';
                if (formatted_) *out++ = ' ';
            }
            out = Write(element, depth + 1, out);
        }
        *out++ = ']';
        return out;
    }

    size_t MeasureObject(const CommonJson *node, int depth) const {
        if (TooDeep(depth)) return SIZE_MAX;
        // Formatted, an empty object puts a line break and depth - 1 tabs before its closing
        // brace, so at depth 2 it is "{\n\t}", 3 + 1 bytes.
        if (!node->firstChild) return formatted_ ? 3 + Tabs(depth - 1) : 2;
        // Worked example, formatted, {"a":1} at depth 0: 3 for the braces and first line break,
        // then 3 + 1 + 1 for name, colon and value, then 1 tab + 2: 11 bytes in all.
        size_t total = formatted_ ? 3 + Tabs(depth) : 2;  // "{\n" ... "}"
        for (const CommonJson *member = node->firstChild; member; member = member->next) {
            size_t length = Measure(member, depth + 1);
            if (length == SIZE_MAX) return SIZE_MAX;
            total += StringLength(member->name) + 1 + length;
            // The comma follows every member but the last.
            if (member->next) total += 1;
            if (formatted_) total += Tabs(depth + 1) + 2;  // tabs, "\t" after the colon, line break
        }
        return total;
    }

    char *WriteObject(const CommonJson *node, int depth, char *out) const {
        *out++ = '{';
        if (!node->firstChild) {
            if (formatted_) {
                *out++ = '\n';
                out = PutTabs(out, depth - 1);
            }
            *out++ = '}';
            return out;
        }
        if (formatted_) *out++ = '\n';
        for (const CommonJson *member = node->firstChild; member; member = member->next) {
            // Members sit one tab deeper than their object's closing brace, which gets depth tabs.
            if (formatted_) out = PutTabs(out, depth + 1);
            out = WriteString(out, member->name);
            *out++ = ':';
            if (formatted_) *out++ = '\t';
            out = Write(member, depth + 1, out);
            if (member->next) *out++ = ',';
            if (formatted_) *out++ = '\n';
        }
        if (formatted_) out = PutTabs(out, depth);
        *out++ = '}';
        return out;
    }

    bool formatted_;
};

char *Print(const CommonJson *node, int *length, bool formatted, const char *name, int line) {
    if (!node) return nullptr;
    Printer printer(formatted);
    size_t size = printer.Measure(node, 0);
    // Common_Malloc takes an int size and *length is an int, so sizes of INT_MAX and up are
    // refused. The extra byte holds the terminator, which *length excludes.
    if (size == SIZE_MAX || size >= static_cast<size_t>(INT_MAX)) return nullptr;
    auto *text =
        static_cast<char *>(Common_Malloc(static_cast<int>(size + 1), nullptr, name, line));
    if (!text) return nullptr;
    char *end = printer.Write(node, 0, text);
    *end = 0;
    if (length) *length = static_cast<int>(end - text);
    return text;
}

}  // namespace
}  // namespace tide::json

char *Common_cJSON_Print(CommonJson *node, int *length) {
    return tide::json::Print(node, length, true, __func__, __LINE__);
}

char *Common_cJSON_PrintUnformatted(CommonJson *node, int *length) {
    return tide::json::Print(node, length, false, __func__, __LINE__);
}
