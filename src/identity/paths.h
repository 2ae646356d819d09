// The device's own paths of the files this module reads. On a camera, and
// inside the simulated camera, they are used as they stand; unit tests
// move them under a fixture directory.
#pragma once

inline constexpr int UPDATE_PATH_MAX = 256;

// Sets the directory placed before every device path; null or "" restores
// the device's paths. Call before other threads start.
void update_paths_SetRoot(const char *root);

// Writes the path to open for a device path into out (size bytes) and
// returns out, or null when it does not fit.
const char *update_paths_Resolve(const char *devicePath, char *out, int size);
