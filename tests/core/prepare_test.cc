#include "core/prepare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/device_recorder.h"
#include "core/update_info.h"

namespace {

using Commands = std::vector<std::string>;

class PrepareTest : public ::testing::Test {
protected:
    PrepareTest() {
        bstart = 0;
        udpate_common_ResetUnmountDone();
    }
    ~PrepareTest() override { udpate_common_ResetUnmountDone(); }
    DeviceRecorder device;
};

TEST_F(PrepareTest, KillProcessUsesTheDeviceStopScriptWhenPresent) {
    device.Write("/root/killone.sh", "#!/bin/sh\n");
    killProcess();
    EXPECT_EQ(device.commands, (Commands{"touch /tmp/core_debug;/root/killone.sh",
                                         "sysctl -w vm.drop_caches=3;sync;free;"}));
    EXPECT_EQ(device.sleeps, std::vector<int>{2});
    EXPECT_EQ(bstart, 1);
}

TEST_F(PrepareTest, KillProcessStopsTheBuiltInListThenSharedMemory) {
    killProcess();
    ASSERT_EQ(device.commands.size(), 4u);
    const std::string &list = device.commands[0];
    EXPECT_EQ(list.rfind("touch /tmp/core_debug;pkill -9 udevd;pkill -9 syslogd;pkill -9 zorv_board;", 0), 0u);
    EXPECT_NE(list.find(";pkill -9 zorv_gyro;killall -9 appinstall;killall udhcpc;killall -9 snmptrap.sh"),
              std::string::npos);
    EXPECT_EQ(list.back(), 'h') << "no trailing separator";
    // Patterns longer than the kernel's 15-character process name match nothing.
    for (size_t at = list.find("pkill -9 "); at != std::string::npos; at = list.find("pkill -9 ", at + 1)) {
        const size_t begin = at + std::strlen("pkill -9 ");
        EXPECT_LE(list.find(';', begin) - begin, 15u) << list.substr(begin, list.find(';', begin) - begin);
    }
    EXPECT_EQ(device.commands[1], "killall auto.sh;pkill -9 Alpr");
    EXPECT_NE(device.commands[2].find("ipcs -m | grep 0xbeb"), std::string::npos);
    EXPECT_EQ(device.commands[3], "sysctl -w vm.drop_caches=3;sync;free;");
    EXPECT_EQ(bstart, 1);
}

TEST_F(PrepareTest, UnmountScanUnmountsMatchesAndDetachesUbiAboveZero) {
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
    const Commands expected = {
        "pkill -9 zorv_", "pkill -9 auto", "pkill -9 nginx", "pkill -9 sysinit", "killall -9 appinstall",
        "umount /root/nginx/conf", "umount /root/nginx/logs", "umount /root/nginx/fastcgi_temp",
        "umount /tmp/nginx/proxy_temp", "sysctl -w vm.drop_caches=3;sync", "ubidetach -d 2 /dev/ubi_ctrl",
    };
    EXPECT_EQ(device.commands, expected) << "no restore without its flag, no detach of UBI 0";
    EXPECT_EQ(device.sleeps, std::vector<int>{1});
}

TEST_F(PrepareTest, CleanScanIsNotRepeatedButAFailedOneIs) {
    device.Write("/proc/mounts", "/dev/ubi1_0 /smart ubifs rw 0 0\n");
    device.busy = {"/smart"};
    ASSERT_EQ(udpate_common_UmountPartition(), 0);
    ASSERT_EQ(udpate_common_UmountPartition(), 0);
    EXPECT_EQ(device.unmounts.size(), 2u) << "a failed unmount makes the next call scan again";

    device.busy.clear();
    ASSERT_EQ(udpate_common_UmountPartition(), 0);
    std::filesystem::remove(device.Path("/proc/mounts"));
    device.commands.clear();
    EXPECT_EQ(udpate_common_UmountPartition(), 0) << "the mount table is not read again";
    EXPECT_EQ(device.unmounts.size(), 3u);
    EXPECT_EQ(device.commands.size(), 10u) << "the stop and settle steps still run";
}

TEST_F(PrepareTest, UnmountWithoutMountTableFails) {
    EXPECT_EQ(udpate_common_UmountPartition(), -1);
}

TEST_F(PrepareTest, UnmountHonoursStopScriptAndRestoreRequest) {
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
