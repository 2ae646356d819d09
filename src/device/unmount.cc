#include "device/unmount.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "device/device_ops.h"

namespace {

// The device's own stop script replaces the built-in list when present.
constexpr const char *kStopScriptTwo = "/root/killtwo.sh";
constexpr const char *kRestoreFlag = "/tmp/updating_restore";
constexpr const char *kMountTable = "/proc/mounts";

constexpr const char *kLeftovers[] = {
    "pkill -9 zorv_", "pkill -9 auto", "pkill -9 nginx", "pkill -9 sysinit", "killall -9 appinstall",
};

// The web server keeps these mounted on the partitions to be rewritten.
constexpr const char *kWebUnmounts[] = {
    "umount /root/nginx/conf",
    "umount /root/nginx/logs",
    "umount /root/nginx/fastcgi_temp",
    "umount /tmp/nginx/proxy_temp",
};

// Mount points of the partitions an upgrade rewrites, matched anywhere in
// a mount table line.
constexpr const char *kMountPatterns[] = {"/update", "/root", "/usr/etc", "/smart"};
constexpr int kMountLineMax = 255;
constexpr const char *kUbiPrefix = "/dev/ubi";

constexpr int kSettleAfterUnmountSeconds = 1;

std::atomic<int> g_unmountDone{0};

// Reads one mount table line of at most kMountLineMax characters; the
// rest of a longer line is dropped rather than read as a line of its own.
bool readMountLine(FILE *file, char (&line)[kMountLineMax + 1]) {
    if (!std::fgets(line, sizeof line, file)) return false;
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') {
        line[len - 1] = '\0';
    } else {
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
        }
    }
    return true;
}

// UBI device 0 holds the root file system and is never detached.
void detachUbiOf(const char *line) {
    const char *ubi = std::strstr(line, kUbiPrefix);
    if (!ubi) return;
    const char *digits = ubi + std::strlen(kUbiPrefix);
    int device = 0;
    for (; *digits >= '0' && *digits <= '9' && device < 1000; ++digits) device = device * 10 + (*digits - '0');
    if (device <= 0) return;
    char command[64];
    std::snprintf(command, sizeof command, "ubidetach -d %d /dev/ubi_ctrl", device);
    update_device_Ops().system(command);
}

// Returns false when some unmount failed.
bool unmountMatching(const char *line) {
    bool clean = true;
    for (const char *pattern : kMountPatterns) {
        if (!std::strstr(line, pattern)) continue;
        LOG_DEBUG("umount2 %s.<%s>\n", pattern, line);
        int ret = update_device_Ops().umount(update_device_Path(pattern).c_str());
        if (ret != 0) {
            int err = errno;
            LOG_ERROR("umount failed lRet = %d %d<%s>\n", ret, err, std::strerror(err));
            clean = false;
        }
        detachUbiOf(line);
    }
    return clean;
}

}  // namespace

int udpate_common_UmountPartition() {
    const UpdateDeviceOps &ops = update_device_Ops();
    if (update_device_FileExists(kStopScriptTwo)) {
        ops.system(kStopScriptTwo);
    } else {
        for (const char *command : kLeftovers) ops.system(command);
    }
    if (update_device_FileExists(kRestoreFlag)) {
        LOG_WARN("updating_restore!\n");
        ops.system("rm /usr/etc/cfgfiles/*;touch /usr/etc/restore_other");
    }
    for (const char *command : kWebUnmounts) ops.system(command);
    ops.sleep(kSettleAfterUnmountSeconds);
    ops.system("sysctl -w vm.drop_caches=3;sync");

    if (g_unmountDone) return 0;

    std::unique_ptr<FILE, int (*)(FILE *)> mounts(std::fopen(update_device_Path(kMountTable).c_str(), "r"),
                                                  std::fclose);
    if (!mounts) {
        LOG_ERROR("fopen %s file failed.\n", kMountTable);
        return -1;
    }
    bool clean = true;
    char line[kMountLineMax + 1];
    while (readMountLine(mounts.get(), line)) {
        if (line[0] == '\0') continue;
        if (!unmountMatching(line)) clean = false;
    }
    if (clean) g_unmountDone = 1;
    return 0;
}

void udpate_common_ResetUnmountDone() { g_unmountDone = 0; }
