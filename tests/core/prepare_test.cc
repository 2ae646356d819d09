/*
 * Tests killProcess against the recorded device. When /root/killone.sh exists, that script stops
 * the services and there is one 2 s sleep. Otherwise a built-in kill list runs, followed by a
 * second kill command and a shared-memory cleanup. Both ways end by dropping caches and set bstart
 * to 1.
 */
#include "core/prepare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/update_info.h"
#include "device/device_recorder.h"

namespace {

using Commands = std::vector<std::string>;

class PrepareTest : public ::testing::Test {
protected:
    // bstart is reset so that the expected 1 can only come from killProcess.
    PrepareTest() { bstart = 0; }
    DeviceRecorder device;
};

TEST_F(PrepareTest, KillProcessUsesTheDeviceStopScriptWhenPresent) {
    // The script only has to exist; its presence alone selects the script branch.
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
        // begin is where the pattern starts, and the distance to the next ';' is its length.
        const size_t begin = at + std::strlen("pkill -9 ");
        EXPECT_LE(list.find(';', begin) - begin, 15u) << list.substr(begin, list.find(';', begin) - begin);
    }
    EXPECT_EQ(device.commands[1], "killall auto.sh;pkill -9 Alpr");
    EXPECT_NE(device.commands[2].find("ipcs -m | grep 0xbeb"), std::string::npos);
    EXPECT_EQ(device.commands[3], "sysctl -w vm.drop_caches=3;sync;free;");
    EXPECT_EQ(bstart, 1);
}

}  // namespace
