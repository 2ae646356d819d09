/*
 * Tests udpate_common_UmountPartition against a DeviceRecorder, which installs ops that record
 * shell commands, unmount targets and sleeps under a temporary root instead of running them. Each
 * test writes the device files the code reads, such as the mount table, stop script and restore
 * flag, then compares the recorded calls with the expected sequence. The fixture resets the
 * unmount-done state around every test, because a clean scan in one test would otherwise make the
 * next one skip its scan.
 */
#include "device/unmount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "device/device_recorder.h"

namespace {

using Commands = std::vector<std::string>;

class UnmountTest : public ::testing::Test {
protected:
    UnmountTest() { udpate_common_ResetUnmountDone(); }
    ~UnmountTest() override { udpate_common_ResetUnmountDone(); }
    // Members are built before the constructor body runs and destroyed after the destructor body,
    // so the recorder's ops are in place for both resets.
    DeviceRecorder device;
};

TEST_F(UnmountTest, UnmountScanUnmountsMatchesAndDetachesUbiAboveZero) {
    // The blank line and the tmpfs line sit between mounts that are unmounted, so they must be
    // skipped without ending the scan.
    const std::string longLine = "none /opt/" + std::string(260, 'x') + "/smart tmpfs rw 0 0";
    device.Write("/proc/mounts",
                 "/dev/ubi2_0 /usr/etc ubifs rw,relatime 0 0\n"
                 "\n"
                 "/dev/ubi0_0 /root ubifs rw 0 0\n"
                 "tmpfs /tmp tmpfs rw 0 0\n" +
                     longLine + "\n" + "/dev/mtdblock5 /update jffs2 rw 0 0\n");
    ASSERT_EQ(udpate_common_UmountPartition(), 0);

    // The tail of the over-long line is not read as a line of its own.
    EXPECT_EQ(device.unmounts, (Commands{device.Path("/usr/etc"), device.Path("/root"), device.Path("/update")}));
    // Order is stop processes, unmount the nginx paths, drop caches, then detach; only UBI 2 from
    // /dev/ubi2_0 is detached, not UBI 0 from /dev/ubi0_0.
    const Commands expected = {
        "pkill -9 zorv_", "pkill -9 auto", "pkill -9 nginx", "pkill -9 sysinit", "killall -9 appinstall",
        "umount /root/nginx/conf", "umount /root/nginx/logs", "umount /root/nginx/fastcgi_temp",
        "umount /tmp/nginx/proxy_temp", "sysctl -w vm.drop_caches=3;sync", "ubidetach -d 2 /dev/ubi_ctrl",
    };
    EXPECT_EQ(device.commands, expected) << "no restore without its flag, no detach of UBI 0";
    // One sleep of one second is recorded per call.
    EXPECT_EQ(device.sleeps, std::vector<int>{1});
}

TEST_F(UnmountTest, CleanScanIsNotRepeatedButAFailedOneIs) {
    device.Write("/proc/mounts", "/dev/ubi1_0 /smart ubifs rw 0 0\n");
    // The recorder fails this target's unmount with EBUSY, so the scan counts as failed.
    device.busy = {"/smart"};
    ASSERT_EQ(udpate_common_UmountPartition(), 0);
    ASSERT_EQ(udpate_common_UmountPartition(), 0);
    // Two calls and two attempts: each call rescans because the previous unmount failed.
    EXPECT_EQ(device.unmounts.size(), 2u) << "a failed unmount makes the next call scan again";

    device.busy.clear();
    // With the target no longer busy this third call scans, unmounts and marks the scan done.
    ASSERT_EQ(udpate_common_UmountPartition(), 0);
    // Without a mount table a scanning call returns -1, as UnmountWithoutMountTableFails shows, so
    // a 0 below proves the table is not read.
    std::filesystem::remove(device.Path("/proc/mounts"));
    device.commands.clear();
    EXPECT_EQ(udpate_common_UmountPartition(), 0) << "the mount table is not read again";
    EXPECT_EQ(device.unmounts.size(), 3u);
    // Ten is the first test's command list without its ubidetach step.
    EXPECT_EQ(device.commands.size(), 10u) << "the stop and settle steps still run";
}

TEST_F(UnmountTest, UnmountWithoutMountTableFails) {
    // No /proc/mounts was written under the recorder's root, so the table cannot be read.
    EXPECT_EQ(udpate_common_UmountPartition(), -1);
}

// The stop script and the restore flag only need to exist; an empty mount table still lets the
// call succeed.
TEST_F(UnmountTest, UnmountHonoursStopScriptAndRestoreRequest) {
    device.Write("/root/killtwo.sh", "#!/bin/sh\n");
    device.Write("/tmp/updating_restore", "");
    device.Write("/proc/mounts", "");
    ASSERT_EQ(udpate_common_UmountPartition(), 0);
    ASSERT_GE(device.commands.size(), 2u);
    EXPECT_EQ(device.commands[0], "/root/killtwo.sh");
    EXPECT_EQ(device.commands[1], "rm /usr/etc/cfgfiles/*;touch /usr/etc/restore_other");
    EXPECT_EQ(device.commands[2], "umount /root/nginx/conf");
}

}  // namespace
