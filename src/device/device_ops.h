// How the upgrade code, the job's stages and the installers alike,
// reaches the device: shell commands, forced unmounts, sleeps, and the
// directory under which the device's fixed paths lie. The agent uses the
// real ones; unit tests substitute recorders so that nothing on the build
// host is stopped or unmounted.
#pragma once

#include <string>

struct UpdateDeviceOps {
    int (*system)(const char *command);  // Common_System's contract
    int (*umount)(const char *target);   // forced unmount: 0, or -1 with errno set
    void (*sleep)(int seconds);
    const char *root;                    // prefix of every fixed device path; "" on the device
};

const UpdateDeviceOps &update_device_Ops();
// Installs ops (null: the real ones again). Meant for tests.
void update_device_SetOps(const UpdateDeviceOps *ops);
// A fixed device path under the current root.
std::string update_device_Path(const char *path);
// Whether a fixed device path exists under the current root.
bool update_device_FileExists(const char *path);
