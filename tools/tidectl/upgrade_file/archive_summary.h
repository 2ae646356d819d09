// What a BUPF archive package holds, for people: its gzip tar stream read
// once in pieces (never whole), the files counted and the install scripts
// the camera runs before and after unpacking found.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tidectl {

// Inflated bytes looked through at most: past this the count stops.
inline constexpr uint64_t kArchiveScanMax = uint64_t{1} << 32;

struct ArchiveSummary {
    bool readable = false;  // a gzip tar stream to its end-of-archive (or the scan limit)
    int files = 0;          // regular files, the scripts included
    bool scriptBefore = false;  // dev/update_pre or update/update_pre
    bool scriptAfter = false;   // dev/update_after or update/update_after
};

// Reads length bytes at offset of file.
ArchiveSummary Archive_Summarize(FILE *file, uint64_t offset, uint64_t length);

}  // namespace tidectl
