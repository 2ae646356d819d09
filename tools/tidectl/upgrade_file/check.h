// An upgrade file checked on the PC the way the camera checks it before
// anything is written: RPUF or BUPF by its first bytes, the headers, every
// digest, the board table and the package headers, and the signature
// trailer when there is one. The file is read in pieces, never whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tidectl/upgrade_file/archive_summary.h"
#include "tidectl/upgrade_file/manifest.h"

namespace tidectl {

// Bytes read at a time while digests are computed.
inline constexpr int kUpgradeFileReadPiece = 64 * 1024;

enum class UpgradeFormat { kRpuf, kBupf };

// One RPUF part: a run of bytes for an address of the flash, seen as the
// camera's partitions laid end to end in device-number order.
struct UpgradeFilePart {
    uint64_t fileOffset = 0;
    uint64_t dataBytes = 0;
    uint64_t flashAddress = 0;
    uint64_t eraseBytes = 0;  // 0: written without an erase
    std::string md5;          // as stored, hexadecimal
    bool digestOk = false;
};

// One BUPF package and what the camera does with it.
struct UpgradeFilePackage {
    uint32_t offset = 0;  // of its header
    uint32_t type = 0;
    uint32_t payloadLength = 0;
    bool digestChecked = false;  // the switch asks for the check and there is a payload
    bool digestOk = false;       // when checked
    std::string md5;             // as stored, hexadecimal
    std::string name;            // types 8, 9, 20: the path or partition name before the data
    int partition = -1;          // the partition number a partition package writes
    std::string target;          // "mtd4", "partition \"app\"", "file /x", ...
    bool skipped = false;        // the camera passes over it (unknown type, factory)
    ArchiveSummary archive;      // type 9
};

struct UpgradeFileTrailer {
    bool present = false;  // magic found where a trailer would lie
    std::string state;     // "ok", or why the camera refuses it
    std::string keyId;     // 16 hexadecimal digits when whole
    uint64_t signedLength = 0;
};

// The version manifest before the trailer (or at the end of the file).
struct UpgradeFileManifest {
    bool present = false;  // its magic found
    bool ok = false;       // present and readable
    std::string problem;   // why a present one is not
    FirmwareManifest fields;
};

struct UpgradeFileReport {
    UpgradeFormat format = UpgradeFormat::kBupf;
    uint64_t fileSize = 0;
    // RPUF
    uint32_t headerLength = 0;
    std::string headerMd5;
    bool headerDigestOk = false;
    std::vector<UpgradeFilePart> parts;
    // BUPF
    uint32_t typeMark = 0;
    bool reset = false;
    std::vector<UpgradeFilePackage> packages;
    // Board identifiers (RPUF, the slots in use) or board types (BUPF).
    std::vector<uint32_t> boards;
    UpgradeFileTrailer trailer;
    UpgradeFileManifest manifest;
    // Why the camera would refuse the file; empty when it would install it.
    std::string refusal;
};

// Reads and checks the whole file, filling *out as far as the file can be
// read, so that a refused file can still be shown: every digest is
// computed even after one failed. False with *error only when the file
// cannot be opened or read at all, or is neither format's.
bool UpgradeFile_Inspect(const char *path, UpgradeFileReport *out, std::string *error);

// True when the camera would install the file (board aside, which the
// camera knows); false with the reason in *error.
bool UpgradeFile_Check(const char *path, UpgradeFileReport *out, std::string *error);

// Whether a camera of this board would take the file: an RPUF image lists
// it, a BUPF file lists it or the camera's board type is 0.
bool UpgradeFile_FitsBoard(const UpgradeFileReport &report, uint32_t board);

const char *UpgradeFile_FormatName(UpgradeFormat format);

// For people: "8.0 MiB", "3.5 KiB", "512 bytes".
std::string UpgradeFile_Size(uint64_t bytes);
// What the camera does with a package or part, in words: "partition app,
// 8.0 MiB", "file /etc/x, 3.0 KiB", "archive, 3 files, scripts
// before/after".
std::string UpgradeFile_Describe(const UpgradeFilePackage &package);
std::string UpgradeFile_Describe(const UpgradeFilePart &part);
// "2.6.0, build 2311 of 2026-12-17", or "" without a manifest.
std::string UpgradeFile_VersionText(const UpgradeFileReport &report);

}  // namespace tidectl
