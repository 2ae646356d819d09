// The version manifest: the tools' reader and the camera's guard on the
// last 128 bytes of any input (the board list before it), and the version
// order on its texts. The guard must call unreadable whatever the tools'
// reader refuses for its format or the fields the guard decides by, and a
// record that reads must encode to one that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "upgrade/manifest_format.h"
#include "upgrade/manifest_guard.h"

namespace {
// The guard's answers are texts: compared by their characters, since each
// translation unit may hold its own copy of a literal.
bool Is(const char *answer, const char *text) { return answer && std::strcmp(answer, text) == 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < UPDATE_MANIFEST_SIZE || size > UPDATE_MANIFEST_SIZE + 4096) return 0;
    // The record is the last 128 bytes; what stands before it is the file.
    const uint8_t *record = data + size - UPDATE_MANIFEST_SIZE;
    UpdateManifest m{};
    const UpdateManifestResult result = updateManifest_Parse(record, size - UPDATE_MANIFEST_SIZE, &m);
    const char *guard = updateManifest_Decide(record, "2.4.1");
    if ((result == UPDATE_MANIFEST_ABSENT) != Is(guard, UPDATE_GUARD_NO_MANIFEST)) std::abort();
    if (result == UPDATE_MANIFEST_UNKNOWN && !Is(guard, UPDATE_GUARD_BAD_MANIFEST)) std::abort();
    if (result == UPDATE_MANIFEST_OK && (Is(guard, UPDATE_GUARD_BAD_MANIFEST) || Is(guard, UPDATE_GUARD_NO_RUNNING)))
        std::abort();
    if (result != UPDATE_MANIFEST_OK) return 0;
    if (!std::memchr(m.version, 0, sizeof m.version) || !std::memchr(m.minVersion, 0, sizeof m.minVersion) ||
        !std::memchr(m.buildDate, 0, sizeof m.buildDate))
        std::abort();
    if (uint64_t{m.boardCount} * UPDATE_MANIFEST_BOARD_SIZE > size - UPDATE_MANIFEST_SIZE) std::abort();
    unsigned char again[UPDATE_MANIFEST_SIZE];
    updateManifest_Encode(m, again);
    UpdateManifest back{};
    if (updateManifest_Parse(again, size - UPDATE_MANIFEST_SIZE, &back) != UPDATE_MANIFEST_OK ||
        std::strcmp(back.version, m.version) != 0 || std::strcmp(back.minVersion, m.minVersion) != 0 ||
        back.flags != m.flags || back.build != m.build || back.boardCount != m.boardCount)
        std::abort();
    // The order is antisymmetric and every version equals itself.
    int ab = 0;
    int ba = 0;
    if (!updateVersion_Compare(m.version, m.version, &ab) || ab != 0) std::abort();
    if (m.minVersion[0]) {
        if (!updateVersion_Compare(m.version, m.minVersion, &ab) ||
            !updateVersion_Compare(m.minVersion, m.version, &ba) || ab != -ba)
            std::abort();
    }
    return 0;
}
