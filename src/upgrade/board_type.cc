/*
 * Finds the board type in a small text file kept in the upgrade file's directory.
 * update_board_type_Read builds that file's path, reads at most UPDATE_BOARD_TYPE_READ_MAX bytes
 * and hands them to update_board_type_Parse, which takes the hexadecimal digits between the first
 * two '#' marks.
 */
#include "upgrade/board_type.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace {

// The shortest usable text: the two marks and one more character.
constexpr int kMinLength = 3;

// Returns the value of one hexadecimal digit of either case, or -1 for any other character, which
// makes the text unusable.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool update_board_type_Parse(const char *text, int length, int *value) {
    if (!text || !value || length < kMinLength) return false;
    int start = -1;
    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '#') {
            if (start < 0) {
                start = i + 1;
                continue;
            }
            int result = 0;
            // Only the first UPDATE_BOARD_TYPE_DIGITS digits count: "#1a2b3#" gives 0x1a2b, and
            // "##x" gives 0.
            for (int j = start; j < i && j < start + UPDATE_BOARD_TYPE_DIGITS; ++j) {
                result = result * 16 + hexValue(text[j]);
            }
            *value = result;
            return true;
        }
        // Every character before the second mark must be a digit or a mark, those before the first
        // mark included, so "ab#12#" parses but "v#12#" fails.
        if (hexValue(c) < 0) return false;
    }
    return false;
}

UpdateBoardTypeRead update_board_type_Read(const char *upgradePath, int *value) {
    if (!upgradePath || !value) return UpdateBoardTypeRead::None;
    const char *slash = std::strrchr(upgradePath, '/');
    if (!slash) return UpdateBoardTypeRead::None;
    const size_t dirLength = static_cast<size_t>(slash - upgradePath) + 1;
    char path[UPDATE_BOARD_TYPE_PATH_SIZE];
    // The ">=" keeps one byte for the terminator that strcpy writes.
    if (dirLength + std::strlen(UPDATE_BOARD_TYPE_FILE) >= sizeof path) {
        LOG_ERROR("board type file path longer than %d characters\n", UPDATE_BOARD_TYPE_PATH_SIZE - 1);
        return UpdateBoardTypeRead::TooLong;
    }
    std::memcpy(path, upgradePath, dirLength);
    std::strcpy(path + dirLength, UPDATE_BOARD_TYPE_FILE);

    FILE *file = std::fopen(path, "r");
    if (!file) return UpdateBoardTypeRead::None;
    char text[UPDATE_BOARD_TYPE_READ_MAX];
    // The bytes are not terminated, so the parser is bounded by length. An empty file gives 0 and
    // so None.
    const int length = static_cast<int>(std::fread(text, 1, sizeof text, file));
    std::fclose(file);
    return update_board_type_Parse(text, length, value) ? UpdateBoardTypeRead::Value : UpdateBoardTypeRead::None;
}
