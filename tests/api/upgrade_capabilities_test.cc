// The read-only answer a tool checks a file against, and the restart a
// tool asks for when it leaves a camera with its services stopped.
#include "api/upgrade_fixture.h"

namespace {

constexpr const char *kKeyA = "3f2a000000000000000000000000000000000000000000000000000000000001";
constexpr const char *kKeyB = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Every call replaces the kept reply, so each check reads only the answer to the last Capabilities
// call.
class CapabilitiesTest : public UpgradeApiTest {
protected:
    // bstart and bRestartRequested are globals these tests set. The shared fixture resets bstart
    // only when a test is built, and never resets the restart request, so both are cleared here to
    // keep them out of the next test.
    ~CapabilitiesTest() override {
        bstart = 0;
        bRestartRequested = 0;
    }
    int Capabilities() { return Call(updateCapabilitiesProc, Envelope("/Update/Capabilities", "get")); }
};

// Each case writes /factory.ini again before calling, so the answer follows the file as it is at
// request time. The board number, free size and stopped flag are the same in all three cases.
TEST_F(CapabilitiesTest, SaysWhatTheCameraChecksAndWhetherItRequiresSignatures) {
    // The factory line holds the keys separated by commas, and the reply gives back the same text
    // when every key can be read.
    const std::string both = std::string(kKeyA) + "," + kKeyB;
    const struct {
        const char *name;
        std::string factory;
        std::string keys;
        int required;
    } cases[] = {
        {"no keys", "BoardNumber=0xA31C\n", "", 0},
        {"two keys", "BoardNumber=0xA31C\nUpgradeKeys=" + both + "\n", both, 1},
        // Keys that cannot all be read refuse every file: required, and none to match.
        {"a bad key", std::string("BoardNumber=0xA31C\nUpgradeKeys=") + kKeyA + ",12\n", "", 1},
    };
    // FreeSize is taken from MemFree, so 12345 is expected whatever MemTotal says.
    device.Write("/proc/meminfo", "MemTotal: 60000 kB\nMemFree: 12345 kB\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device.Write("/factory.ini", c.factory);
        ASSERT_EQ(Capabilities(), 0);
        EXPECT_EQ(Number("/Header/Code"), 0);
        EXPECT_EQ(Text("/Header/SendType"), "Broadcast");
        EXPECT_EQ(Number("/Data/BoardNumber"), 0xA31C);
        EXPECT_EQ(Number("/Data/FileKeysRequired"), c.required);
        EXPECT_EQ(Text("/Data/FileKeys"), c.keys);
        EXPECT_EQ(Number("/Data/FreeSize"), 12345);
        EXPECT_EQ(Number("/Data/ServicesStopped"), 0);
        EXPECT_EQ(Number("/Data/RestartGrace"), 600);
    }
    // The same call with bstart set shows that ServicesStopped follows that flag.
    bstart = 1;
    ASSERT_EQ(Capabilities(), 0);
    EXPECT_EQ(Number("/Data/ServicesStopped"), 1) << "answered while the services are stopped";
}

// The upgrade page knows no job path: this answer carries the job's stage
// and figures, the same ones the job's own GET gives.
TEST_F(CapabilitiesTest, TellsTheJobsStageAndFigures) {
    // The fixture cleared the job, so stage and result both read 0 before any figures are set.
    ASSERT_EQ(Capabilities(), 0);
    EXPECT_EQ(Number("/Data/UpgradePartial"), 0) << "no job yet";
    EXPECT_EQ(Number("/Data/UpgradeResult"), 0);
    // The figures are set directly on the shared job, with no Start and no transfer, to show that
    // the reply copies what the job holds. A result of -1 comes through unchanged.
    job.nUpdateStatus.nPartial = UPDATE_STAGE_TRANSFER;
    job.nUpdateStatus.nProgress = 37;
    job.nUpdateStatus.nPartProgress = 75;
    job.nUpdateStatus.nResult = -1;
    ASSERT_EQ(Capabilities(), 0);
    EXPECT_EQ(Number("/Data/UpgradePartial"), UPDATE_STAGE_TRANSFER);
    EXPECT_EQ(Number("/Data/UpgradeProgress"), 37);
    EXPECT_EQ(Number("/Data/UpgradePartProgress"), 75);
    EXPECT_EQ(Number("/Data/UpgradeResult"), -1);
}

// Admin keys are read from the AdminKeys line only, so a factory file with just UpgradeKeys leaves
// signing of changes off.
TEST_F(CapabilitiesTest, SaysWhetherChangesMustBeSignedAndByWhichKeys) {
    const struct {
        const char *name;
        std::string factory;
        std::string keys;
        int required;
    } cases[] = {
        {"no admin keys", "UpgradeKeys=" + std::string(kKeyA) + "\n", "", 0},
        {"an admin key", "AdminKeys=" + std::string(kKeyB) + "\n", kKeyB, 1},
        {"a bad admin key", "AdminKeys=" + std::string(kKeyB) + ",zz\n", "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device.Write("/factory.ini", c.factory);
        ASSERT_EQ(Capabilities(), 0);
        EXPECT_EQ(Number("/Data/AdminKeysRequired"), c.required);
        EXPECT_EQ(Text("/Data/AdminKeys"), c.keys);
        // What the camera enforces, as discovery advertises it.
        EXPECT_EQ(Text("/Data/RequestAuth"), c.required ? "ed25519" : "");
        EXPECT_EQ(Text("/Data/Nonce").size(), c.required ? 32u : 0u);
    }
}

// Restore replies with code 0 in both states, and only bstart decides whether bRestartRequested is
// raised.
TEST_F(CapabilitiesTest, RestoreAsksForTheRestartOnlyOfACameraWhoseServicesAreStopped) {
    EXPECT_EQ(Call(updateRestoreProc, Envelope("/Update/Restore", "post")), 0);
    EXPECT_EQ(Number("/Header/Code"), 0);
    EXPECT_EQ(bRestartRequested.load(), 0) << "services that run need no restart";
    // This is the state PrepareUpdate leaves behind: the services are stopped.
    bstart = 1;
    EXPECT_EQ(Call(updateRestoreProc, Envelope("/Update/Restore", "post")), 0);
    EXPECT_EQ(Number("/Header/Code"), 0) << "replied although the services are stopped";
    EXPECT_EQ(bRestartRequested.load(), 1);
}

}  // namespace
