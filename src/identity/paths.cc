/*
 * Prefixes a settable root directory to device paths. The root is held in one fixed buffer.
 */
#include "identity/paths.h"

#include <cstdio>
#include <cstring>

namespace {
char g_root[UPDATE_PATH_MAX];
}  // namespace

void update_paths_SetRoot(const char *root) {
    // A root too long for the buffer empties it instead of truncating it, so device paths are used
    // unchanged.
    if (!root || std::strlen(root) >= sizeof g_root) {
        g_root[0] = 0;
        return;
    }
    std::memcpy(g_root, root, std::strlen(root) + 1);
}

const char *update_paths_Resolve(const char *devicePath, char *out, int size) {
    if (!devicePath || !out || size <= 0) return nullptr;
    int n = std::snprintf(out, static_cast<size_t>(size), "%s%s", g_root, devicePath);
    return (n >= 0 && n < size) ? out : nullptr;
}
