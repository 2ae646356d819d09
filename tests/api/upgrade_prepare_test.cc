/*
 * Tests the steps before an upgrade: the mask of transfer modes, and PrepareUpdate, which stops
 * the services, records its device commands and reports free memory, or -1 when there is no memory
 * report. Each test calls one resource through the shared fixture and reads the reply it keeps.
 */
#include <fstream>

#include "api/upgrade_fixture.h"

namespace {

using PrepareUpdateTest = UpgradeApiTest;

TEST_F(PrepareUpdateTest, TransModeOffersTftpFtpAndLocalFile) {
    ASSERT_EQ(Call(updateTransModeProc, Envelope("/Update/TransMode", "get")), 0);
    EXPECT_EQ(Number("/Header/Code"), 0);
    // 138 is 128 + 8 + 2, the local-file, FTP and TFTP mode values that Start accepts.
    EXPECT_EQ(Number("/Data/TransModeMask"), 138);
}

// MemAvailable is larger here, so the FreeSize of 31452 shows that the figure comes from MemFree.
TEST_F(PrepareUpdateTest, StopsServicesAndReportsFreeMemory) {
    device.Write("/proc/meminfo",
                 "MemTotal:          56108 kB\n"
                 "MemFree:           31452 kB\n"
                 "MemAvailable:      40000 kB\n");
    ASSERT_EQ(Call(updatePrepareUpdateProc, Envelope("/Update/PrepareUpdate", "")), 0);
    EXPECT_EQ(Number("/Header/Code"), 0);
    EXPECT_EQ(Number("/Data/FreeSize"), 31452);
    // The updating marker is the first command recorded and the cache drop is the last, with any
    // others in between.
    ASSERT_FALSE(device.commands.empty());
    EXPECT_EQ(device.commands.front(), "touch /tmp/updating");
    EXPECT_EQ(device.commands.back(), "sysctl -w vm.drop_caches=3;sync;free;");
    // bstart set to 1 marks the services as stopped, and the capabilities answer reports that.
    EXPECT_EQ(bstart, 1);
}

// No /proc/meminfo is written here. The method is "post" instead of the empty one above, and both
// are accepted.
TEST_F(PrepareUpdateTest, FreeSizeIsMinusOneWithoutMemoryReport) {
    ASSERT_EQ(Call(updatePrepareUpdateProc, Envelope("/Update/PrepareUpdate", "post")), 0);
    EXPECT_EQ(Number("/Header/Code"), 0);
    EXPECT_EQ(Number("/Data/FreeSize"), -1);
}

}  // namespace
