/*
 * Keeps one pointer to the device operations in use, starting at the real shell, forced-unmount
 * and sleep functions; update_device_SetOps swaps it, and every fixed path is built by prefixing
 * the installed root.
 */
#include "device/device_ops.h"

#include <sys/mount.h>

#include "common/clock.h"
#include "common/shell.h"

namespace {

int realUmount(const char *target) { return ::umount2(target, MNT_FORCE); }
void realSleep(int seconds) { Common_Sleep(seconds, 0); }

const UpdateDeviceOps kRealOps = {Common_System, realUmount, realSleep, ""};
const UpdateDeviceOps *g_ops = &kRealOps;

}  // namespace

const UpdateDeviceOps &update_device_Ops() { return *g_ops; }

void update_device_SetOps(const UpdateDeviceOps *ops) { g_ops = ops ? ops : &kRealOps; }

std::string update_device_Path(const char *path) {
    // A null root or path adds nothing to the result.
    std::string full = g_ops->root ? g_ops->root : "";
    full += path ? path : "";
    return full;
}

bool update_device_FileExists(const char *path) { return Common_File_IsExist(update_device_Path(path).c_str()) == 1; }
