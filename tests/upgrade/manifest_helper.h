// Appending a version manifest to an upgrade file in tests, the way the
// packing tool appends it.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "upgrade/manifest_format.h"
#include "upgrade/upgrade_file_builder.h"

namespace upgrade_file {

// The defaults let a test give only a version, which leaves no minimum, no downgrade flag, no
// boards and build 0.
struct ManifestFields {
    ManifestFields(std::string v, std::string min = "", bool allow = false, std::vector<uint32_t> b = {},
                   uint32_t number = 0, std::string date = "")
        : version(std::move(v)), minVersion(std::move(min)), allowDowngrade(allow), boards(std::move(b)),
          build(number), buildDate(std::move(date)) {}
    std::string version;
    std::string minVersion;
    bool allowDowngrade = false;
    std::vector<uint32_t> boards;
    uint32_t build = 0;
    std::string buildDate;
};

// Emits each board id as 4 little-endian bytes and then the encoded record, so two boards give 8 +
// UPDATE_MANIFEST_SIZE bytes. With no boards the block is only the record.
inline Bytes ManifestBlock(const ManifestFields &f) {
    UpdateManifest m{};
    m.boardCount = static_cast<uint16_t>(f.boards.size());
    m.flags = f.allowDowngrade ? UPDATE_MANIFEST_ALLOW_DOWNGRADE : 0;
    m.build = f.build;
    // Copies at most size-1 characters into the zero-initialized field, so a longer string is cut
    // short but stays terminated.
    f.version.copy(m.version, sizeof m.version - 1);
    f.minVersion.copy(m.minVersion, sizeof m.minVersion - 1);
    f.buildDate.copy(m.buildDate, sizeof m.buildDate - 1);
    Bytes out;
    for (uint32_t board : f.boards) AppendLe32(out, board);
    Bytes record(UPDATE_MANIFEST_SIZE);
    updateManifest_Encode(m, record.data());
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// Returns a copy of the file with the block at its end and leaves the input unchanged.
inline Bytes WithManifest(const Bytes &file, const ManifestFields &f) {
    Bytes out = file;
    const Bytes block = ManifestBlock(f);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

}  // namespace upgrade_file
