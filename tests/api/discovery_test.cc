/*
 * Checks the discovery reply a camera sends and the helpers behind it: the upgrade-state text, the
 * CPU code read from a simulated chip register, and the HTTP-port and upgrade-status accessors.
 * The table tests call update_discovery_StateText and getCpuType directly. DiscoveryTest builds on
 * DeviceTest's simulated device and calls updateDiscoveryProc through Discover. The upgrade job
 * from update_info_Get and the loaded custom values persist across tests, so the fixture resets
 * reload and custom state in SetUp and clears both again in TearDown.
 */
#include "api/discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"
#include "api/resource.h"
#include "identity/custom.h"

namespace {

// Each case traces through the text. Partial 0 is never reported, whatever the result. Any other
// stage with a negative result reports the error code, so {3,0,-1} gives ErrorCode,-1 even early.
// Otherwise stage 1 reads Preparing, {5,42,0} reads Upgrading,42% and {7,100,0} reads Finished.
TEST(UpgradeStateText, FollowsStageProgressAndResult) {
    struct Case {
        int partial, progress, result;
        const char *text;  // null: not reported
    };
    const Case cases[] = {
        {0, 0, 0, nullptr},          {0, 0, -1, nullptr},     {1, 0, 0, "Preparing"},
        {2, 30, -1, "ErrorCode,-1"}, {5, 42, -2, "ErrorCode,-2"}, {5, 42, 0, "Upgrading,42%"},
        {7, 100, 0, "Finished"},     {3, 0, -1, "ErrorCode,-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.partial << "/" << c.progress << "/" << c.result);
        // The buffer starts empty so an unreported case can't pass on leftover text; the text is
        // compared only when one is expected.
        char text[UPDATE_STATE_TEXT_SIZE] = "";
        bool reported = update_discovery_StateText(c.partial, c.progress, c.result, text, sizeof text);
        EXPECT_EQ(reported, c.text != nullptr);
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        }
    }
}

// The register word is accepted as hex with a 0x prefix or as decimal. An unknown word, unparsable
// text and a missing file all give UNKNOW for both model and code, while getCpuType still returns
// 0.
TEST(CpuType, CodeComesFromTheChipRegister) {
    struct Case {
        const char *word;  // null: no register file
        const char *model;
        const char *code;
    };
    const Case cases[] = {
        {"0x22221111", "T31X", "JZC13"}, {"0xCCCC2222", "T31AL", "JZC17"}, {"286331153", "T31N", "JZC12"},
        {"0x12345678", "UNKNOW", "UNKNOW"}, {"garbage", "UNKNOW", "UNKNOW"}, {nullptr, "UNKNOW", "UNKNOW"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word ? c.word : "(none)");
        // Each case gets a fresh simulated root, named by TIDE_SIM_ROOT, so a missing register
        // file really is missing. The variable is unset after the loop so later tests don't read
        // the last root.
        TempRoot sim;
        if (c.word) sim.Write("chip_register", std::string(c.word) + "\n");
        ::setenv("TIDE_SIM_ROOT", sim.c_str(), 1);
        char model[UPDATE_CPU_TEXT_SIZE];
        char code[UPDATE_CPU_TEXT_SIZE];
        // getCpuType prints to stdout; the output is captured only to keep the test quiet and is
        // discarded.
        testing::internal::CaptureStdout();
        ASSERT_EQ(getCpuType(model, code), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(model, c.model);
        EXPECT_STREQ(code, c.code);
    }
    ::unsetenv("TIDE_SIM_ROOT");
    // Null output buffers are refused with -1.
    EXPECT_EQ(getCpuType(nullptr, nullptr), -1);
}

class DiscoveryTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // Reset before each test so the first discovery reloads the record and no custom override
        // from an earlier test applies. The register word written here is the one the CpuType
        // table maps to JZC13, which is why Data/Cpu expects that code.
        update_discovery_ResetReload();
        update_custom_Reset();
        sim_.Write("chip_register", "0x22221111");
    }
    void TearDown() override {
        // The upgrade job and custom values are process-wide, so they are cleared here or the
        // upgrade-state and custom-sensor tests would leak into later tests.
        Common_Json_Delete(reply_);
        update_info_Clear(update_info_Get());
        update_custom_Reset();
        DeviceTest::TearDown();
    }
    void Discover() {
        // Frees the previous reply so repeated calls in one test don't leak; stdout is captured
        // because discovery prints.
        Common_Json_Delete(reply_);
        reply_ = nullptr;
        testing::internal::CaptureStdout();
        ASSERT_EQ(updateDiscoveryProc("eth0", nullptr, &reply_), 0);
        testing::internal::GetCapturedStdout();
        ASSERT_NE(reply_, nullptr);
    }
    CommonJson *reply_ = nullptr;
};

TEST_F(DiscoveryTest, DescribesTheDevice) {
    Discover();
    // The identity values come from DeviceTest's fixture records; CORESN0001 is the serial the
    // other tests match against.
    EXPECT_EQ(IntAt(reply_, "Header/Code"), 0);
    EXPECT_EQ(TextAt(reply_, "Header/SendType"), "Broadcast");
    EXPECT_EQ(TextAt(reply_, "Data/SerialNumber"), "CORESN0001");
    EXPECT_EQ(TextAt(reply_, "Data/System"), "linux");
    EXPECT_EQ(IntAt(reply_, "Data/UpdatePort"), 10008);
    EXPECT_EQ(IntAt(reply_, "Data/TranMask"), 3);
    EXPECT_EQ(IntAt(reply_, "Data/HttpPort"), 80);
    EXPECT_EQ(IntAt(reply_, "Data/HttpsPort"), 443);
    EXPECT_EQ(IntAt(reply_, "Data/OnvifPort"), 443);
    EXPECT_EQ(IntAt(reply_, "Data/OnvifAdaptiveIp"), 1);
    EXPECT_EQ(IntAt(reply_, "Data/RtspPort"), 554);
    EXPECT_EQ(TextAt(reply_, "Data/DeviceName"), "Gate Camera");
    EXPECT_EQ(TextAt(reply_, "Data/szLensType"), "2.8-12mm");
    EXPECT_EQ(TextAt(reply_, "Data/SensorModel"), "GC2053");
    EXPECT_EQ(IntAt(reply_, "Data/SvnNumber"), 9876);
    EXPECT_EQ(IntAt(reply_, "Data/IsOfIr"), 1);
    EXPECT_EQ(TextAt(reply_, "Data/Cpu"), "JZC13");
    EXPECT_EQ(TextAt(reply_, "Data/Hardware"), "T31X-board");
    // The clock moves, so only the 14-character length of DateTime is checked, and only the
    // presence of RunTimeSec.
    EXPECT_EQ(TextAt(reply_, "Data/DateTime").size(), 14u);
    EXPECT_NE(Common_Json_GetItem(reply_, -1, "Data/RunTimeSec"), nullptr);
    // Nothing the device lacks: no pairing code, UUID or upgrade state.
    EXPECT_EQ(Common_Json_GetItem(reply_, -1, "Data/IotQrCode"), nullptr);
    EXPECT_EQ(Common_Json_GetItem(reply_, -1, "Data/UUID"), nullptr);
    EXPECT_EQ(Common_Json_GetItem(reply_, -1, "Data/UpgradeStatus"), nullptr);
}

TEST_F(DiscoveryTest, CustomSensorModelOverridesTheRecords) {
    TempRoot custom;
    // Custom values are loaded from a separate root, then the root is switched back to the full
    // fixture. The override stays in memory after the switch and wins over the SensorModel in the
    // records.
    custom.Write("root/res/custom/update.json", R"({"SensorModelCustom": "SC2336P"})");
    update_paths_SetRoot(custom.c_str());
    ASSERT_EQ(update_load_custom(), 0);
    update_paths_SetRoot(FixturePath("identity/fixtures/full").c_str());
    Discover();
    EXPECT_EQ(TextAt(reply_, "Data/SensorModel"), "SC2336P");
}

TEST_F(DiscoveryTest, ReportsTheUpgradeState) {
    UpdateInfo *job = update_info_Get();
    // With the job marked active through nStatus, discovery adds the text
    // update_discovery_StateText gives. Stage 2 at 42 with result 0 reads Upgrading,42%; a
    // negative result then switches it to ErrorCode,-2.
    job->nStatus = 1;
    job->nUpdateStatus.nPartial = 2;
    job->nUpdateStatus.nProgress = 42;
    Discover();
    EXPECT_EQ(TextAt(reply_, "Data/UpgradeStatus"), "Upgrading,42%");
    job->nUpdateStatus.nResult = -2;
    Discover();
    EXPECT_EQ(TextAt(reply_, "Data/UpgradeStatus"), "ErrorCode,-2");
}

TEST_F(DiscoveryTest, ReloadsTheRecordAtMostOnceInTenSeconds) {
    // Three back-to-back discoveries ask the core for /Core/Version only once, so the first answer
    // is kept and reused. The interval in the test name is not measured here.
    FakeCore core;
    core.Answer("/Core/Version", R"({"Header": {"Code": 0}, "Data": {"UUID": "uuid-from-core"}})");
    Discover();
    EXPECT_EQ(TextAt(reply_, "Data/UUID"), "uuid-from-core");
    Discover();
    Discover();
    EXPECT_EQ(core.CountUri("/Core/Version"), 1);
}

TEST_F(DiscoveryTest, HttpPortAccessor) {
    int port = -1;
    // Port 80 matches Data/HttpPort in the discovery reply. With no job set, the partial stage
    // reads 0, and a null out-pointer makes the status accessor return -1.
    EXPECT_EQ(GetHttpPort(&port), 0);
    EXPECT_EQ(port, 80);
    int partial = -1, progress = -1, result = -1;
    EXPECT_EQ(GetUpdateUpdatingStatus(&partial, &progress, &result), 0);
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(GetUpdateUpdatingStatus(nullptr, &progress, &result), -1);
}

}  // namespace
