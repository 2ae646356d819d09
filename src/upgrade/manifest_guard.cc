/*
 * Decides from the raw record, reading only the bytes it needs, whether a signed file may replace
 * the running firmware. Check reads the record from just before the signature trailer and always
 * rewinds the stream. The running version it compares against is whatever SetRunning last stored
 * in running_.
 */
#include "upgrade/manifest_guard.h"

#include <sys/types.h>

#include <cstring>

#include "upgrade/sign_format.h"

namespace {

// Format version 1 and record size 128, little-endian, as they follow the magic.
constexpr unsigned char kFormat[4] = {UPDATE_MANIFEST_VERSION, 0, UPDATE_MANIFEST_SIZE, 0};

// Written by the main loop before it opens a task, read by the task's
// thread, which starts after.
char running_[UPDATE_GUARD_VERSION_SIZE];

}  // namespace

const char *updateManifest_Decide(const unsigned char record[UPDATE_MANIFEST_SIZE], const char *running) {
    if (std::memcmp(record, UPDATE_MANIFEST_MAGIC, UPDATE_MANIFEST_MAGIC_SIZE) != 0) return UPDATE_GUARD_NO_MANIFEST;
    const char *version = reinterpret_cast<const char *>(record + UPDATE_MANIFEST_VERSION_TEXT_OFFSET);
    const char *minimum = reinterpret_cast<const char *>(record + UPDATE_MANIFEST_MIN_TEXT_OFFSET);
    // Format version and size are compared as four raw bytes, and a text missing its last-byte
    // terminator refuses before any parse.
    if (std::memcmp(record + UPDATE_MANIFEST_FORMAT_OFFSET, kFormat, sizeof kFormat) != 0 ||
        version[UPDATE_MANIFEST_TEXT_SIZE - 1] || minimum[UPDATE_MANIFEST_TEXT_SIZE - 1] ||
        updateVersion_Parse(version, nullptr) < 0 || (*minimum && updateVersion_Parse(minimum, nullptr) < 0))
        return UPDATE_GUARD_BAD_MANIFEST;
    int order = 0;
    if (!updateVersion_Compare(version, running, &order)) return UPDATE_GUARD_NO_RUNNING;
    int below = 0;
    // The minimum is used only when given; a running version below it refuses even a newer file.
    if (*minimum && updateVersion_Compare(running, minimum, &below) && below < 0) return UPDATE_GUARD_BELOW_MINIMUM;
    // Example: file 2.5, running 2.6.0, flags 0 gives order -1 and a refusal; an equal version
    // passes.
    if (order < 0 && !(record[UPDATE_MANIFEST_FLAGS_OFFSET] & UPDATE_MANIFEST_ALLOW_DOWNGRADE))
        return UPDATE_GUARD_DOWNGRADE;
    return nullptr;
}

void updateManifest_SetRunning(const char *version) {
    running_[0] = 0;
    // A version that does not fit leaves running_ empty, which Decide refuses as no version.
    if (version && std::strlen(version) < sizeof running_) std::strcpy(running_, version);
}

const char *updateManifest_Check(FILE *file) {
    unsigned char record[UPDATE_MANIFEST_SIZE];
    const bool read = fseeko(file, -(UPDATE_SIGN_TRAILER_SIZE + UPDATE_MANIFEST_SIZE), SEEK_END) == 0 &&
                      std::fread(record, 1, sizeof record, file) == sizeof record;
    // Rewound on both paths so the installer reads from offset 0; a file shorter than the trailer
    // plus the record fails the seek and counts as naming no version.
    std::rewind(file);
    return read ? updateManifest_Decide(record, running_) : UPDATE_GUARD_NO_MANIFEST;
}
