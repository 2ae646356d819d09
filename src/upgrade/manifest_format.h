// The version manifest of an upgrade file: the firmware it carries, the
// boards it is for, the version a camera must already run and whether it
// may replace a newer one. It is appended after the file's last byte and
// before a signature trailer, so the installers never see it (they read
// only what their headers point at), the transfer's MD5 and the signature
// cover it, and an agent that does not know it installs the file as ever.
//
// The block: board count × 4 bytes of board numbers (little-endian, the
// values of the format's own board table), then a 128-byte record found
// 128 bytes before the end of the file or before its signature trailer:
//
//   offset  size  field
//        0     8  magic "TIDEMNFT"
//        8     2  format version, 1 (little-endian, as every number here)
//       10     2  record size, 128
//       12     2  board count, at most 256
//       14     2  flags: bit 0, a downgrade is allowed; others 0
//       16     4  build number (0: none given)
//       20    12  reserved, 0
//       32    32  firmware version, dotted ("2.6.0"), zero-padded
//       64    32  minimum running version, zero-padded ("": none)
//       96    16  build date "YYYY-MM-DD", zero-padded ("": none)
//
// A text field's last byte is always 0.
//      112    16  reserved, 0
#pragma once

#include <cstdint>

inline constexpr int UPDATE_MANIFEST_SIZE = 128;
inline constexpr int UPDATE_MANIFEST_MAGIC_SIZE = 8;
inline constexpr unsigned char UPDATE_MANIFEST_MAGIC[UPDATE_MANIFEST_MAGIC_SIZE] = {'T', 'I', 'D', 'E',
                                                                                  'M', 'N', 'F', 'T'};
inline constexpr uint16_t UPDATE_MANIFEST_VERSION = 1;
inline constexpr int UPDATE_MANIFEST_MAX_BOARDS = 256;
inline constexpr int UPDATE_MANIFEST_BOARD_SIZE = 4;
inline constexpr int UPDATE_MANIFEST_TEXT_SIZE = 32;  // terminator included
inline constexpr int UPDATE_MANIFEST_DATE_SIZE = 16;  // terminator included
inline constexpr uint16_t UPDATE_MANIFEST_ALLOW_DOWNGRADE = 0x1;

inline constexpr int UPDATE_MANIFEST_FORMAT_OFFSET = 8;
inline constexpr int UPDATE_MANIFEST_SIZE_OFFSET = 10;
inline constexpr int UPDATE_MANIFEST_BOARDS_OFFSET = 12;
inline constexpr int UPDATE_MANIFEST_FLAGS_OFFSET = 14;
inline constexpr int UPDATE_MANIFEST_BUILD_OFFSET = 16;
inline constexpr int UPDATE_MANIFEST_VERSION_TEXT_OFFSET = 32;
inline constexpr int UPDATE_MANIFEST_MIN_TEXT_OFFSET = 64;
inline constexpr int UPDATE_MANIFEST_DATE_OFFSET = 96;

struct UpdateManifest {
    uint16_t boardCount;
    uint16_t flags;
    uint32_t build;
    char version[UPDATE_MANIFEST_TEXT_SIZE];
    char minVersion[UPDATE_MANIFEST_TEXT_SIZE];
    char buildDate[UPDATE_MANIFEST_DATE_SIZE];
};

enum UpdateManifestResult {
    UPDATE_MANIFEST_OK,
    UPDATE_MANIFEST_ABSENT,   // no magic where the record would start
    UPDATE_MANIFEST_UNKNOWN,  // a format version or size this reader does not know
    UPDATE_MANIFEST_BAD,      // a text not terminated, no version, more boards than fit
};

// Decodes the record; bytesBefore is the number of file bytes before it,
// which must hold the board list.
UpdateManifestResult updateManifest_Parse(const unsigned char record[UPDATE_MANIFEST_SIZE], uint64_t bytesBefore,
                                          UpdateManifest *out);
// The record's bytes, for the tools that pack.
void updateManifest_Encode(const UpdateManifest &manifest, unsigned char out[UPDATE_MANIFEST_SIZE]);

// Firmware versions as cameras report them: 1 to 4 numbers of at most 9
// digits separated by single dots; whatever follows the last number
// after a character other than a digit or dot ("2.4.1-rc2") is not
// compared. Missing numbers count as 0, so "2.6" equals "2.6.0".
inline constexpr int UPDATE_VERSION_PARTS = 4;
inline constexpr int UPDATE_VERSION_PART_DIGITS = 9;
// The length of the dotted numbers at the start of text, or -1 when it
// does not begin with a version; parts (may be null) receives them.
int updateVersion_Parse(const char *text, uint32_t parts[UPDATE_VERSION_PARTS]);
// -1, 0 or 1 as a is older than, equal to or newer than b in *order;
// false when either is no version.
bool updateVersion_Compare(const char *a, const char *b, int *order);
