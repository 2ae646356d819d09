// The version manifest on the PC side: the block `tidectl pack` appends,
// the strict form of the versions it writes, and the firmware version an
// application image carries in its "version.json".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tidectl {

// version.json is a line or two; anything larger is not one.
inline constexpr size_t kVersionJsonMax = 64 * 1024;
// The application image's file that names its firmware.
inline constexpr const char *kVersionJsonPath = "version.json";

struct FirmwareManifest {
    std::string version;
    std::string minVersion;  // empty: none
    std::string buildDate;   // "YYYY-MM-DD", empty: none
    uint32_t build = 0;      // 0: none
    bool allowDowngrade = false;
    std::vector<uint32_t> boards;
};

// The bytes appended after the file (board list and record).
std::vector<unsigned char> Manifest_Block(const FirmwareManifest &manifest);

// Decodes a record with the bytes before it: the board list is read from
// the end of before. False with *error when the record is unreadable;
// *present tells a record from none.
bool Manifest_Decode(const unsigned char *record, const std::vector<unsigned char> &boardBytes,
                     FirmwareManifest *out, bool *present, std::string *error);

// A version as the tool writes it: 1 to 4 dot-separated numbers, nothing else.
bool Manifest_IsVersion(const std::string &text);
// "YYYY-MM-DD".
bool Manifest_IsDate(const std::string &text);
// -1, 0, 1 as a is older than, equal to or newer than b; false when either
// is no version (a camera that reports none, say).
bool Manifest_Compare(const std::string &a, const std::string &b, int *order);

// The firmware of a squashfs image with a "version.json" at its root
// ({"SwVersion": "2.6.0", "SvnNumber": 2311, "BuildDate": "2026-12-17"}):
// *found false when the file is no squashfs image or holds no such file.
// False with *error when it does but cannot be read.
bool Manifest_FromImage(const std::string &path, FirmwareManifest *out, bool *found, std::string *error);

}  // namespace tidectl
