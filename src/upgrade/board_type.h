// The board type file "boardtype.txt" beside an upgrade file: the
// hexadecimal number between its first two "#" marks, against which a
// BUPF package is checked.
#pragma once

inline constexpr const char *UPDATE_BOARD_TYPE_FILE = "boardtype.txt";
// Bytes of the board type file that are looked at.
inline constexpr int UPDATE_BOARD_TYPE_READ_MAX = 250;
// Longest path of the board type file, terminator included.
inline constexpr int UPDATE_BOARD_TYPE_PATH_SIZE = 260;
// Hexadecimal digits of the board type that are kept.
inline constexpr int UPDATE_BOARD_TYPE_DIGITS = 4;

enum class UpdateBoardTypeRead {
    Value,     // *value holds the board type
    None,      // no usable file
    TooLong,   // the board type file's path would not fit its buffer
};

// Reads the board type file beside upgradePath.
UpdateBoardTypeRead update_board_type_Read(const char *upgradePath, int *value);

// The board type in text (the file's contents), or false when the text is
// unusable. Exposed for tests.
bool update_board_type_Parse(const char *text, int length, int *value);
