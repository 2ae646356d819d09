// Platform seam: the device's factory data, written once at production
// and only read afterwards.
//
// The data is a short text of "Key=Value" lines (blank lines and lines
// starting with '#' are ignored; the first occurrence of a key wins):
//
//   SerialNumber=3A0217C09F11
//   HardVersion=V2.1
//   BoardId=T31X_GC2053_V21
//   BoardNumber=0xA31C
//   UpgradeKeys=<64 hexadecimal digits>[,<64 hexadecimal digits>...]
//   AdminKeys=<64 hexadecimal digits>[,<64 hexadecimal digits>...]
//
// BoardNumber is the 16-bit board identifier that raw partition images
// list the boards they are meant for by: decimal, or hexadecimal after
// "0x", 0 to 0xFFFF. UpgradeKeys are the Ed25519 public keys whose
// signatures upgrade files must carry; data read whole without the line
// lets the camera install files unverified, and data that is missing or
// cannot be read whole refuses every file. AdminKeys, in the same form, are the keys whose
// signatures every request that changes the camera must carry; without the
// line the camera takes changes unsigned.
//
// The camera keeps it in the file "factory.ini" on its read-only factory
// partition, mounted at "/factory"; the host reads the same format from
// "factory.ini" in the simulated camera's directory ($TIDE_SIM_ROOT).
#pragma once

enum PlatformFactoryItem {
    PLATFORM_FACTORY_SERIAL_NUMBER,  // "SerialNumber"
    PLATFORM_FACTORY_HARD_VERSION,   // "HardVersion"
    PLATFORM_FACTORY_BOARD_ID,       // "BoardId"
    PLATFORM_FACTORY_BOARD_NUMBER,   // "BoardNumber"
    PLATFORM_FACTORY_UPGRADE_KEYS,   // "UpgradeKeys"
    PLATFORM_FACTORY_ADMIN_KEYS,     // "AdminKeys"
};

// Failures of a read. Only MISSING says that the data was read whole and
// holds no such item; readers that must fail closed tell it from the rest.
inline constexpr int PLATFORM_FACTORY_MISSING = -1;     // read whole: no such item, or an empty value
inline constexpr int PLATFORM_FACTORY_UNREADABLE = -2;  // there, but not read whole, or a bad value
inline constexpr int PLATFORM_FACTORY_NO_DATA = -3;     // no factory data file at all
inline constexpr int PLATFORM_FACTORY_VALUE_MAX = 128;  // bytes, terminator included; UpgradeKeys is longer

// Copies the item into buffer, terminated. Returns its length (at least
// 1), PLATFORM_FACTORY_MISSING, PLATFORM_FACTORY_NO_DATA, or
// PLATFORM_FACTORY_UNREADABLE when the data cannot be read whole (open or
// read failing, longer than its limit) or the value holds a NUL or does
// not fit in size bytes: a key it may hold is then unknown, and trust must
// not open.
int Platform_Factory_Read(PlatformFactoryItem item, char *buffer, int size);

// The parser shared by both sides: finds the item in a text of the form
// above (length bytes, need not be terminated); results as above.
int Platform_Factory_Parse(const char *text, int length, PlatformFactoryItem item, char *buffer, int size);

inline constexpr int PLATFORM_FACTORY_BOARD_NUMBER_MAX = 0xFFFF;

// The board identifier: 0 to 0xFFFF, or -1 when the device has none or
// its text is not one number in range.
int Platform_Factory_ReadBoardNumber();
// The same check on a value already read (terminated).
int Platform_Factory_ParseBoardNumber(const char *value);
