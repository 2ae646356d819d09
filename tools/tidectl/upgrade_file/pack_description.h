// The text from which `tidectl pack` builds an upgrade file: one item per
// line, words separated by blanks, "#" to the end of a line a comment.
//
// Both formats:
//   board ID                  a board the file is meant for (one line each;
//                             RPUF at most 16 of 16 bits, BUPF at most 256)
// RPUF:
//   part ADDRESS FILE [erase=SIZE]
//                             FILE written at ADDRESS of the flash (the
//                             camera's partitions laid end to end), after
//                             an erase of SIZE (default: FILE's size in
//                             whole KiB; erase=0 writes without erasing)
//   part PARTITION FILE [erase=SIZE]
//                             the same at the start of the partition of
//                             that name in the layout; FILE must fit it
//   layout NAME=SIZE...       the camera's partitions from mtd0 on
//                             (default: kPackCameraLayout)
//   erase ADDRESS SIZE        erased only
//   flash SIZE [boot=SIZE]    the camera's flash: its size (the partitions
//                             laid end to end), and the boot loader's
//                             first erase block (default 64K)
//   No part starts inside the boot loader's first erase block, none ends
//   past the flash (when its size is given), none writes more than it
//   erases (erase=0 aside) and no two share an address.
// BUPF:
//   mtd N FILE                FILE over the whole partition /dev/mtdN
//   partition NAME FILE       FILE over the partition of that name
//   file PATH FILE            FILE copied to PATH on the camera (absolute)
//   archive FILE              a gzip tar archive unpacked over /, with its
//                             dev/update_pre and dev/update_after scripts
//   upflash FILE              a whole-flash image for the camera's upflash
//   reset                     the camera's settings wiped after the install
//
// Numbers are decimal or 0x hexadecimal, sizes and addresses with an
// optional K or M (KiB, MiB); RPUF addresses and sizes are whole KiB.
// A FILE that is not absolute lies beside the description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tidectl/upgrade_file/check.h"

namespace tidectl {

struct PackItem {
    int line = 0;
    std::string source;  // empty: no data (an RPUF erase)
    // RPUF
    uint32_t flashKiB = 0;
    uint32_t eraseKiB = 0;
    bool eraseGiven = false;
    std::string partition;      // given by this name: flashKiB is its start
    uint32_t partitionKiB = 0;  // its size (0: given by address)
    // BUPF
    uint32_t type = 0;
    std::string name;  // types 8 and 20
    uint32_t partitionPlusOne = 0;
};

// The boot loader's first erase block on the camera's NOR flash: an RPUF
// part that starts in it would rewrite the one block the camera cannot
// start without.
inline constexpr uint32_t kPackBootBlockKiB = 64;

// A misspelt word gets the nearest right one suggested when it is at most
// this many edits away.
inline constexpr size_t kPackSuggestDistanceMax = 2;

// The raw image installer's table of MTD devices holds this many.
inline constexpr size_t kPackLayoutMax = 32;

struct PackPartition {
    std::string name;
    uint32_t sizeKiB = 0;
};

// The camera's flash as it leaves the factory, mtd0 first: the layout
// that RPUF parts given by partition name are placed in unless the
// description gives its own.
inline const std::vector<PackPartition> &PackCameraLayout() {
    static const std::vector<PackPartition> layout{{"boot", 256},      {"kernel", 2048}, {"rootfs", 4096},
                                                   {"app", 8192},      {"config", 4096}, {"factory", 64}};
    return layout;
}

struct PackDescription {
    UpgradeFormat format = UpgradeFormat::kBupf;
    // RPUF: the flash's size (0: not given) and the boot loader's first
    // erase block, in KiB.
    uint64_t flashKiB = 0;
    uint32_t bootBlockKiB = kPackBootBlockKiB;
    std::vector<PackPartition> layout = PackCameraLayout();  // RPUF
    std::vector<uint32_t> boards;
    bool reset = false;
    std::vector<PackItem> items;
};

// Parses and checks what can be checked without the data files: counts,
// names and numbers the camera would refuse. *error holds every error
// found, one a line, each naming its line and, for a misspelt word, the
// word meant; *out holds what could be read.
bool PackDescription_Parse(UpgradeFormat format, const std::string &text,
                           const std::string &baseDir, PackDescription *out, std::string *error);

// Every data file the items name that cannot be read, one a line with
// its item's line.
bool PackDescription_CheckSources(const PackDescription &description, std::string *error);

// Texts of errors (one or more lines each) as one text, one error a line,
// in the order of the description's lines, errors of no line last.
std::string PackDescription_MergeErrors(const std::vector<std::string> &errors);

}  // namespace tidectl
