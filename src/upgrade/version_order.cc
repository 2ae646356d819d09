/*
 * Parses dotted decimal versions into a fixed array of parts and orders two of them part by part.
 */
#include "upgrade/manifest_format.h"

int updateVersion_Parse(const char *text, uint32_t parts[UPDATE_VERSION_PARTS]) {
    if (!text) return -1;
    int at = 0;
    for (int part = 0; part < UPDATE_VERSION_PARTS; ++part) {
        uint32_t value = 0;
        int digits = 0;
        for (; text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            // One digit beyond UPDATE_VERSION_PART_DIGITS refuses the whole text.
            if (digits == UPDATE_VERSION_PART_DIGITS) return -1;
            value = value * 10 + static_cast<uint32_t>(text[at] - '0');
        }
        if (digits == 0) return -1;
        if (parts) parts[part] = value;
        // Parsing stops at the first character after a part that is not a dot. Missing parts
        // become 0, and the count of characters read is returned, so any text after the version is
        // left to the caller.
        if (text[at] != '.') {
            for (int rest = part + 1; parts && rest < UPDATE_VERSION_PARTS; ++rest) parts[rest] = 0;
            return at;
        }
        ++at;
    }
    return -1;  // a fifth number, or a dot at the end
}

bool updateVersion_Compare(const char *a, const char *b, int *order) {
    uint32_t pa[UPDATE_VERSION_PARTS];
    uint32_t pb[UPDATE_VERSION_PARTS];
    if (updateVersion_Parse(a, pa) < 0 || updateVersion_Parse(b, pb) < 0) return false;
    *order = 0;
    for (int i = 0; i < UPDATE_VERSION_PARTS && *order == 0; ++i)
        if (pa[i] != pb[i]) *order = pa[i] < pb[i] ? -1 : 1;
    return true;
}
