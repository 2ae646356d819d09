/*
 * Exercises the shared device identity record returned by update_version_GetHandle. The tests
 * cover how update_version_Init and updateLoadVer fill it from JSON files under the root set with
 * update_paths_SetRoot, from factory data under TIDE_SIM_ROOT, and from the core service through
 * FakeCore. The fixture clears the record around each test, points the client at a refusing port
 * and points the factory reader at an empty directory, so each test adds only the sources it
 * wants. The tests pin the precedence between sources, the defaults when nothing is readable, and
 * the return codes of the accessors and the config loader.
 */
#include "identity/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "identity/fake_core.h"
#include "identity/paths.h"
#include "identity/temp_root.h"
#include "json/json.h"

namespace {

// Maps a null text field to "<null>" so one EXPECT_EQ covers both a null pointer and wrong
// contents.
std::string Text(const char *field) { return field ? field : "<null>"; }

class VersionTest : public ::testing::Test {
protected:
    // The record is one shared instance, so it is cleared here and again in TearDown to keep one
    // test's fields out of the next test.
    void SetUp() override {
        NoCoreService();
        // No factory data unless a test provides it.
        ::setenv("TIDE_SIM_ROOT", simRoot_.c_str(), 1);
        update_version_Clear(record_);
    }
    void TearDown() override {
        update_version_Clear(record_);
        // Undoes the root set by LoadFrom.
        update_paths_SetRoot(nullptr);
        ::unsetenv("TIDE_SIM_ROOT");
    }
    // Init must both return 0 and set ready. Later tests reload the already ready record through
    // updateLoadVer or update_version_LoadVer.
    void LoadFrom(const std::string &root) {
        update_paths_SetRoot(root.c_str());
        ASSERT_EQ(update_version_Init(record_), 0);
        ASSERT_TRUE(record_->ready);
    }

    // Declared before simRoot_, so it is set up first; every test gets the same shared record.
    UpdateVersionInfo *record_ = update_version_GetHandle();
    TempRoot simRoot_;
};

TEST_F(VersionTest, LoadsEveryFieldFromTheServicesFiles) {
    // The full fixture holds every source file, so every field gets a value. IotQrCode and UUID
    // stay null because SetUp left no core service to ask.
    LoadFrom(FixturePath("identity/fixtures/full"));
    UpdateVersionInfo &r = *record_;
    EXPECT_EQ(r.RtspEnable, 1);
    EXPECT_EQ(r.RtspPort, 554);
    EXPECT_EQ(r.RtspHttpPort, 8554);
    EXPECT_EQ(r.HttpPort, 80);
    EXPECT_EQ(r.HttpsPort, 443);
    // OnvifPort takes the HTTPS port's value, as the port test below also shows with 8443.
    EXPECT_EQ(r.OnvifPort, 443);
    EXPECT_EQ(r.OnvifAdaptiveIp, 1);  // no ONVIF server binary: the web server's setting
    EXPECT_EQ(Text(r.DeviceName), "Gate Camera");
    EXPECT_EQ(Text(r.DeviceTypeString), "ipc_dome");
    // With no factory data, the serial number comes from the files; the next test shows factory
    // data taking its place.
    EXPECT_EQ(Text(r.SerialNumber), "CORESN0001");
    EXPECT_EQ(Text(r.ProductName), "TC-200");
    EXPECT_EQ(Text(r.Manufacturer), "Tide Devices");
    EXPECT_EQ(Text(r.Brand), "Tide");
    EXPECT_EQ(Text(r.Customer), "Harbour Works");
    EXPECT_EQ(Text(r.Country), "NL");
    EXPECT_EQ(Text(r.City), "Delft");
    EXPECT_EQ(Text(r.Web), "www.example.com");
    EXPECT_EQ(Text(r.Tel), "+31-15-0000000");
    EXPECT_EQ(Text(r.Copyright), "(c) Tide Devices");
    EXPECT_EQ(Text(r.DeviceType), "IPC-D");
    EXPECT_EQ(Text(r.DeviceModel), "TC-200-W");
    EXPECT_EQ(Text(r.Version), "2.4.1");
    EXPECT_EQ(r.SvnNumber, 9876);
    EXPECT_EQ(Text(r.HardVersion), "HW-FILE");
    EXPECT_EQ(Text(r.ProductDate), "2026-01-02");
    EXPECT_EQ(Text(r.BuildDate), "2026-03-04");
    EXPECT_EQ(Text(r.SensorModel), "GC2053");
    EXPECT_EQ(r.IsOfDome, 0);
    EXPECT_EQ(r.IsOfIr, 1);
    EXPECT_EQ(r.LensSupport, 1);
    EXPECT_EQ(Text(r.LensDrvType), "ms41908");
    EXPECT_EQ(Text(r.szLensType), "2.8-12mm");
    EXPECT_EQ(r.IrisSupport, 1);
    EXPECT_EQ(Text(r.IrisType), "DC");
    EXPECT_EQ(Text(r.Hardware), "T31X-board");
    EXPECT_EQ(r.IotQrCode, nullptr);  // no core service
    EXPECT_EQ(r.UUID, nullptr);
}

TEST_F(VersionTest, FactoryDataGivesSerialNumberAndHardwareVersion) {
    ::setenv("TIDE_SIM_ROOT", FixturePath("identity/fixtures/full/sim").c_str(), 1);
    LoadFrom(FixturePath("identity/fixtures/full"));
    EXPECT_EQ(Text(record_->SerialNumber), "FACTSN-00042");
    EXPECT_EQ(Text(record_->HardVersion), "HW-FACT-2");
}

// An empty root exercises every fallback: fixed default texts, SvnNumber 1645, ports 0,
// OnvifAdaptiveIp -1, empty names and a null Hardware.
TEST_F(VersionTest, NothingToReadGivesTheDefaults) {
    TempRoot empty;
    LoadFrom(empty.Path());
    UpdateVersionInfo &r = *record_;
    EXPECT_EQ(Text(r.DeviceType), "IPC");
    EXPECT_EQ(Text(r.DeviceTypeString), "ipc_normal");
    EXPECT_EQ(Text(r.Version), "1.0.0");
    EXPECT_EQ(Text(r.HardVersion), "1.0.0");
    EXPECT_EQ(r.SvnNumber, 1645);
    EXPECT_EQ(r.OnvifAdaptiveIp, -1);
    EXPECT_EQ(r.HttpPort, 0);
    EXPECT_EQ(r.HttpsPort, 0);
    EXPECT_EQ(r.RtspPort, 0);
    EXPECT_EQ(Text(r.DeviceName), "");
    EXPECT_EQ(Text(r.ProductName), "");
    EXPECT_EQ(r.Hardware, nullptr);
    // Made from the MAC address of eth0, or from the clock without one.
    ASSERT_NE(r.SerialNumber, nullptr);
    // The generated serial is 20 characters and starts with eight zeros.
    EXPECT_EQ(std::string(r.SerialNumber).size(), 20u);
    EXPECT_EQ(std::string(r.SerialNumber).substr(0, 8), "00000000");
}

TEST_F(VersionTest, SerialNumberMadeFromTheClockStaysTheSameAcrossReloads) {
    TempRoot empty;
    LoadFrom(empty.Path());
    const std::string first = Text(record_->SerialNumber);
    // A reload of the same ready record must keep the generated serial, even one made from the
    // clock.
    ASSERT_EQ(updateLoadVer(record_), 0);
    EXPECT_EQ(Text(record_->SerialNumber), first);
}

// Both the installed copy and the update copy exist. The usr/etc/default copy wins, and OnvifPort
// follows its HttpsPort.
TEST_F(VersionTest, WebServerPortsComeFromTheFirstCopyThatLoads) {
    TempRoot root;
    root.Write("usr/etc/default/Webserver.json", R"({"HttpPort": 8080, "HttpsPort": 8443})");
    root.Write("update/res/default/Webserver.json", R"({"HttpPort": 1, "HttpsPort": 2})");
    LoadFrom(root.Path());
    EXPECT_EQ(record_->HttpPort, 8080);
    EXPECT_EQ(record_->HttpsPort, 8443);
    EXPECT_EQ(record_->OnvifPort, 8443);
}

// Without the ONVIF server binary, the web server's OnvifCfg/AdaptiveIp is used. Once
// root/bin/zorv_onvif exists, even as an empty file, Onvif.json's own AdaptiveIp is read on
// reload.
TEST_F(VersionTest, OnvifServerBinaryMakesItsOwnConfigurationTheSource) {
    TempRoot root;
    root.Write("usr/etc/cfgfiles/Webserver.json", R"({"OnvifCfg": {"AdaptiveIp": 1}})");
    root.Write("usr/etc/cfgfiles/Onvif.json", R"({"AdaptiveIp": 0})");
    LoadFrom(root.Path());
    EXPECT_EQ(record_->OnvifAdaptiveIp, 1);

    root.Write("root/bin/zorv_onvif", "");
    ASSERT_EQ(updateLoadVer(record_), 0);
    EXPECT_EQ(record_->OnvifAdaptiveIp, 0);
}

// In these cases IsofDome reads 0 only for a text starting with lowercase n, and IsofIr reads 1
// only for one starting with lowercase y. An empty dome text reads as 1.
TEST_F(VersionTest, DomeAndInfraredFlagsReadTheirTexts) {
    struct Case {
        const char *dome;
        const char *ir;
        int isOfDome;
        int isOfIr;
    };
    const Case cases[] = {
        {"\"no\"", "\"yes\"", 0, 1},
        {"\"1\"", "\"1\"", 1, 0},
        {"\"N\"", "\"Y\"", 1, 0},  // the first letter decides, case included
        {"\"\"", "\"y\"", 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dome) + " " + c.ir);
        TempRoot root;
        root.Write("usr/etc/factoryinfo.json",
                   std::string(R"({"FactoryInfo": {"IsofDome": )") + c.dome + R"(, "IsofIr": )" + c.ir + "}}");
        // Each case must load from scratch. Init leaves a ready record as it is, so without this
        // clear the previous case's values would stay.
        update_version_Clear(record_);
        LoadFrom(root.Path());
        EXPECT_EQ(record_->IsOfDome, c.isOfDome);
        EXPECT_EQ(record_->IsOfIr, c.isOfIr);
    }
}

// The cfgfiles Core.json has no DeviceName, so the name comes from factoryinfo.json. Once
// update/res/default/Core.json gives one, that name wins on reload.
TEST_F(VersionTest, DeviceNameFallsBackToDefaultCoreThenFactoryInfo) {
    TempRoot root;
    root.Write("usr/etc/cfgfiles/Core.json", R"({"Version": {"SerialNumber": "S1"}})");
    root.Write("usr/etc/factoryinfo.json", R"({"FactoryInfo": {"DeviceName": "From Factory", "SvnNumber": 0}})");
    LoadFrom(root.Path());
    EXPECT_EQ(Text(record_->DeviceName), "From Factory");
    // An SvnNumber of 0 in the factory file is treated as absent, which leaves the default 1645.
    EXPECT_EQ(record_->SvnNumber, 1645);  // 0 is no revision

    root.Write("update/res/default/Core.json", R"({"Version": {"DeviceName": "From Default"}})");
    ASSERT_EQ(updateLoadVer(record_), 0);
    EXPECT_EQ(Text(record_->DeviceName), "From Default");
}

// A forced update_version_LoadVer asks /Core/Version once. Its answer overwrites the name, serial,
// revision and flags, but texts such as ProductName, Version and Hardware only fill fields the
// files left empty, so here they keep the file values.
TEST_F(VersionTest, CoreServiceSetsItsFieldsAndFillsOnlyEmptyTexts) {
    FakeCore core;
    // Each endpoint has its own success code: 200 for the IoT configuration, 0 for /Core/Version.
    core.Answer("/aliIoT4zorv/iotcfg", R"({"Header": {"Code": 200}, "Data": {"QRCode": "QR-77"}})");
    core.Answer("/Core/Version", R"({"Header": {"Code": 0}, "Data": {
        "DeviceName": "Core Name", "SerialNumber": "CORE-SN", "CustomerSN": "CUST-1", "UUID": "uuid-1",
        "SvnNumber": 4321, "IsOfIr": 1, "Hardware": "core-hw", "AuthMethod": "digest",
        "ProductName": "not used", "Version": "not used"}})");
    LoadFrom(FixturePath("identity/fixtures/full"));
    // The QR code is fetched during the first load, before any forced reload.
    EXPECT_EQ(Text(record_->IotQrCode), "QR-77");

    ASSERT_EQ(update_version_LoadVer(record_, 1, 1), 0);
    UpdateVersionInfo &r = *record_;
    EXPECT_EQ(Text(r.DeviceName), "Core Name");
    EXPECT_EQ(Text(r.SerialNumber), "CORE-SN");
    EXPECT_EQ(Text(r.CustomerSN), "CUST-1");
    EXPECT_EQ(Text(r.UUID), "uuid-1");
    EXPECT_EQ(r.SvnNumber, 4321);
    EXPECT_EQ(r.IsOfIr, 1);
    // IsOfDome is absent from Data yet still set, to 0, so integers from the service replace the
    // file values even when they are missing.
    EXPECT_EQ(r.IsOfDome, 0);  // missing integers read as 0
    EXPECT_EQ(Text(r.Hardware), "T31X-board");  // the files gave one
    EXPECT_EQ(Text(r.AuthMethod), "digest");
    EXPECT_EQ(Text(r.ProductName), "TC-200");
    EXPECT_EQ(Text(r.Version), "2.4.1");
    // Init asks only for the IoT configuration (the next test sees no /Core/Version request after
    // Init), so this one request comes from the forced reload.
    EXPECT_EQ(core.CountUri("/Core/Version"), 1);
}

// A Code other than 0 leaves every file value in place, texts and integers alike.
TEST_F(VersionTest, CoreServiceReplyWithAnotherCodeChangesNothing) {
    FakeCore core;
    core.Answer("/Core/Version", R"({"Header": {"Code": 500}, "Data": {"DeviceName": "X", "SvnNumber": 1}})");
    LoadFrom(FixturePath("identity/fixtures/full"));
    ASSERT_EQ(update_version_LoadVer(record_, 1, 1), 0);
    EXPECT_EQ(Text(record_->DeviceName), "Gate Camera");
    EXPECT_EQ(record_->SvnNumber, 9876);
}

// A first argument of 0 on a ready record returns 0 without contacting the service, and Init
// likewise leaves a ready record alone. A null record gives -1 from both.
TEST_F(VersionTest, LoadVerLeavesAReadyRecordAloneUnlessForced) {
    FakeCore core;
    core.Answer("/Core/Version", R"({"Header": {"Code": 0}, "Data": {"DeviceName": "Core Name"}})");
    LoadFrom(FixturePath("identity/fixtures/full"));
    EXPECT_EQ(update_version_LoadVer(record_, 0, 1), 0);
    EXPECT_EQ(update_version_Init(record_), 0);
    EXPECT_EQ(core.CountUri("/Core/Version"), 0);
    EXPECT_EQ(Text(record_->DeviceName), "Gate Camera");
    EXPECT_EQ(update_version_LoadVer(nullptr, 1, 1), -1);
    EXPECT_EQ(update_version_Init(nullptr), -1);
}

// The accessors return -1 in four cases: the record is not ready, the buffer is null, there is no
// value, or the buffer cannot hold the text and its terminator. Ten characters need 11 bytes.
TEST_F(VersionTest, AccessorsCopyOnlyIntoABufferLongerThanTheText) {
    char buffer[32];
    EXPECT_EQ(udpate_version_GetSN(buffer, sizeof buffer), -1);  // not ready

    LoadFrom(FixturePath("identity/fixtures/full"));  // SerialNumber "CORESN0001", 10 characters
    EXPECT_EQ(udpate_version_GetSN(buffer, 10), -1);
    ASSERT_EQ(udpate_version_GetSN(buffer, 11), 0);
    EXPECT_STREQ(buffer, "CORESN0001");
    EXPECT_EQ(udpate_version_GetSN(nullptr, 11), -1);
    EXPECT_EQ(update_version_GetUUID(buffer, sizeof buffer), -1);  // none

    // After SetText fills the Mac field, GetMac returns it with the colons removed.
    update_version_SetText(&record_->Mac, "00:12:AB:34:CD:56");
    ASSERT_EQ(update_version_GetMac(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "0012AB34CD56");
}

// updateLoadCfg returns 0 only when the file starts with one whole JSON value, and text after that
// value is ignored. Missing, truncated and empty files give -1 and leave the output null.
TEST(UpdateLoadCfg, RefusesWhatIsNotOneJsonDocument) {
    TempRoot root;
    root.Write("good.json", R"({"a": 1} trailing text is ignored)");
    root.Write("bad.json", "{\"a\": ");
    root.Write("empty.json", "");
    CommonJson *doc = nullptr;
    EXPECT_EQ(updateLoadCfg((root.Path() + "/missing.json").c_str(), &doc), -1);
    EXPECT_EQ(updateLoadCfg((root.Path() + "/bad.json").c_str(), &doc), -1);
    EXPECT_EQ(updateLoadCfg((root.Path() + "/empty.json").c_str(), &doc), -1);
    EXPECT_EQ(doc, nullptr);
    ASSERT_EQ(updateLoadCfg((root.Path() + "/good.json").c_str(), &doc), 0);
    ASSERT_NE(doc, nullptr);
    // An output that already holds a document is refused, not overwritten.
    CommonJson *held = doc;
    // A non-null output is refused, so a caller must delete the document and reset the pointer
    // before loading again.
    EXPECT_EQ(updateLoadCfg((root.Path() + "/good.json").c_str(), &doc), -1);
    EXPECT_EQ(doc, held);
    Common_Json_Delete(doc);
    // A null path is refused as well.
    EXPECT_EQ(updateLoadCfg(nullptr, &doc), -1);
}

}  // namespace
