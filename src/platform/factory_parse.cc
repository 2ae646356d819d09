/*
 * Finds one item in factory text made of "Key=Value" lines, and checks that a board number is well
 * formed. The parser walks length bytes line by line with no terminator needed, skipping blank
 * lines and '#' lines. It trims spaces, tabs and carriage returns around both key and value. It
 * stops at the first line whose key matches, whether or not that line's value is usable.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/factory.h"

namespace {

const char *itemKey(PlatformFactoryItem item) {
    switch (item) {
        case PLATFORM_FACTORY_SERIAL_NUMBER: return "SerialNumber";
        case PLATFORM_FACTORY_HARD_VERSION: return "HardVersion";
        case PLATFORM_FACTORY_BOARD_ID: return "BoardId";
        case PLATFORM_FACTORY_BOARD_NUMBER: return "BoardNumber";
        case PLATFORM_FACTORY_UPGRADE_KEYS: return "UpgradeKeys";
        case PLATFORM_FACTORY_ADMIN_KEYS: return "AdminKeys";
    }
    return nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

int Platform_Factory_Parse(const char *text, int length, PlatformFactoryItem item, char *buffer, int size) {
    const char *key = itemKey(item);
    if (!key || !buffer || size <= 0) return PLATFORM_FACTORY_UNREADABLE;
    if (!text || length <= 0) return PLATFORM_FACTORY_MISSING;
    buffer[0] = 0;
    const size_t keyLen = std::strlen(key);
    const char *end = text + length;
    for (const char *line = text; line < end;) {
        const char *eol = static_cast<const char *>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!eol) eol = end;
        const char *p = line;
        // Advancing before any check lets every continue move to the next line. When the last line
        // has no line break, line passes end and the loop stops.
        line = eol + 1;
        while (p < eol && isBlank(*p)) ++p;
        if (p == eol || *p == '#') continue;
        if (static_cast<size_t>(eol - p) <= keyLen || std::memcmp(p, key, keyLen) != 0) continue;
        const char *q = p + keyLen;
        while (q < eol && isBlank(*q)) ++q;
        // The key must be followed by '=' after optional blanks, so "BoardNumberX=1" does not
        // match BoardNumber.
        if (q == eol || *q != '=') continue;
        ++q;
        while (q < eol && isBlank(*q)) ++q;
        const char *valueEnd = eol;
        while (valueEnd > q && isBlank(valueEnd[-1])) --valueEnd;
        const auto valueLen = static_cast<int>(valueEnd - q);
        // An empty value ends the search: later lines with the same key are not consulted.
        if (valueLen == 0) return PLATFORM_FACTORY_MISSING;
        // A NUL inside the value would hand a shorter text than stored.
        if (valueLen >= size || std::memchr(q, 0, static_cast<size_t>(valueLen))) return PLATFORM_FACTORY_UNREADABLE;
        // The value must leave room for the terminator: with size 128, at most 127 bytes are
        // copied.
        std::memcpy(buffer, q, static_cast<size_t>(valueLen));
        buffer[valueLen] = 0;
        return valueLen;
    }
    return PLATFORM_FACTORY_MISSING;
}

int Platform_Factory_ParseBoardNumber(const char *value) {
    if (!value) return -1;
    // "0xA31C" reads as hexadecimal 41756. Without the prefix the text is decimal, so "070" is 70.
    const bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    const char *digits = hex ? value + 2 : value;
    // strtoul alone would take blanks and a sign.
    if (hex ? !std::isxdigit(static_cast<unsigned char>(*digits)) : !std::isdigit(static_cast<unsigned char>(*digits))) {
        return -1;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long number = std::strtoul(digits, &end, hex ? 16 : 10);
    // Trailing characters, overflow and values above 0xFFFF all fail: "65536" gives -1.
    if (errno != 0 || *end != 0 || number > PLATFORM_FACTORY_BOARD_NUMBER_MAX) return -1;
    return static_cast<int>(number);
}
