/*
 * Checks the network resources. update_net_Plan turns a requested address change into shell
 * command lines, admitting only values that pass update_IsInterfaceName and update_IsIpv4Text. The
 * NetConfig, SetMac, SetCustomerSN, SetOnvifDiscovery and ClearIpTable procedures decide whether a
 * request is meant for this camera before anything reaches the core service. FakeCore records each
 * request sent to the core and returns the canned answer for its URI, so core.Requests() shows
 * exactly what the procedures asked for. NetworkTest runs on DeviceTest's simulated device, calls
 * a procedure through Call and resets the global nTickCount in TearDown.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"
#include "api/core_requests.h"
#include "api/device_match.h"
#include "api/netconfig.h"
#include "api/resource.h"

namespace {

// Joins the plan's command lines, each followed by ';', so a whole plan compares as one string and
// an empty plan gives an empty string.
std::string Commands(const UpdateNetPlan &plan) {
    std::string all;
    for (int i = 0; i < plan.count; ++i) all += std::string(plan.commands[i]) + ";";
    return all;
}

// The ifconfig line needs both a valid address and a valid mask. A valid gateway adds the default
// route. The old route is deleted first when the current gateway is given and differs, an empty
// one included, but not when it is null. A current gateway equal to the new one drops both route
// lines. An address that fails the check drops only the ifconfig line. With bad values for both
// the address or mask and the gateway, nothing remains, and a bad or null interface name empties
// the plan even when every other value is good.
TEST(NetPlan, OnlyCheckedValuesReachTheCommandLines) {
    struct Case {
        const char *ifname, *ip, *mask, *gateway, *current;
        const char *commands;
    };
    const Case cases[] = {
        {"eth0", "198.51.100.7", "255.255.255.0", "198.51.100.1", "192.0.2.1",
         "ifconfig eth0 198.51.100.7 netmask 255.255.255.0;route del default dev eth0;"
         "route add default gw 198.51.100.1 dev eth0;"},
        {"eth0", "198.51.100.7", "255.255.255.0", "198.51.100.1", "198.51.100.1",
         "ifconfig eth0 198.51.100.7 netmask 255.255.255.0;"},
        {"wlan0", nullptr, nullptr, "198.51.100.1", "", "route del default dev wlan0;route add default gw 198.51.100.1 dev wlan0;"},
        {"eth0", nullptr, nullptr, "198.51.100.1", nullptr, "route add default gw 198.51.100.1 dev eth0;"},
        {"eth0", "198.51.100.7", nullptr, nullptr, nullptr, ""},
        {"eth0", "198.51.100.7;reboot", "255.255.255.0", "198.51.100.1", nullptr,
         "route add default gw 198.51.100.1 dev eth0;"},
        {"eth0", "1.2.3.4", "255.255.255.0 up", "$(reboot)", nullptr, ""},
        {"eth0", "198.51.100.300", "255.255.255.0", "0x7f.1", nullptr, ""},
        {"eth0;reboot", "198.51.100.7", "255.255.255.0", "198.51.100.1", nullptr, ""},
        {nullptr, "198.51.100.7", "255.255.255.0", "198.51.100.1", nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ifname ? c.ifname : "-") + " " + (c.ip ? c.ip : "-") + " " +
                     (c.gateway ? c.gateway : "-"));
        UpdateNetPlan plan;
        update_net_Plan(c.ifname, c.ip, c.mask, c.gateway, c.current, &plan);
        EXPECT_EQ(Commands(plan), c.commands);
    }
}

TEST(NetPlan, InterfaceNamesAndAddressTexts) {
    // The accepted names use only letters, digits, '-' and '.' and reach 15 characters. A
    // 16-character name, a leading '-', and names with a space, ';', '/' or '$' are refused.
    for (const char *good : {"eth0", "wlan0", "br-lan", "eth0.2", "abcdefghijklmno"})
        EXPECT_TRUE(update_IsInterfaceName(good)) << good;
    for (const char *bad : {"", "-eth0", "eth 0", "eth0;ls", "abcdefghijklmnop", "eth0/x", "$IFS"})
        EXPECT_FALSE(update_IsInterfaceName(bad)) << bad;
    EXPECT_FALSE(update_IsInterfaceName(nullptr));
    // Only four dotted decimal parts, each up to 255, pass. Three parts, IPv6 text, surrounding
    // spaces and a trailing newline or ';' all fail.
    for (const char *good : {"192.0.2.10", "0.0.0.0", "255.255.255.255"}) EXPECT_TRUE(update_IsIpv4Text(good)) << good;
    for (const char *bad : {"", "192.0.2", "192.0.2.256", " 192.0.2.1", "192.0.2.1 ", "::1", "1.2.3.4\n", "1.2.3.4;"})
        EXPECT_FALSE(update_IsIpv4Text(bad)) << bad;
}

class NetworkTest : public DeviceTest {
protected:
    void TearDown() override {
        Common_Json_Delete(reply_);
        // nTickCount is process-wide and the ClearIpTable test raises it, so it is put back to 0
        // for the next test.
        nTickCount = 0;
        DeviceTest::TearDown();
    }
    int Call(UpdateResourceProc proc, const char *ifname, const std::string &json) {
        Common_Json_Delete(reply_);
        reply_ = nullptr;
        CommonJson *request = Envelope(json);
        // Resource procedures take the receiving interface name, the request and a reply slot; the
        // request is freed here and the reply kept in reply_.
        int code = proc(ifname, request, &reply_);
        Common_Json_Delete(request);
        return code;
    }
    CommonJson *reply_ = nullptr;
};

TEST_F(NetworkTest, NetConfigNeedsTheMacOfTheReceivingInterface) {
    FakeCore core;
    core.Answer("/Network/NetAttr/Eth/0", R"({"Header": {"Code": 200}})");
    const std::string request = R"({"Header": {"Uri": "/Update/NetConfig", "Method": "put", "Permanent": "1"},
        "Data": {"Mac": "02:00:00:00:00:99", "Ipv4": "198.51.100.7", "Netmask": "255.255.255.0"}})";
    // Over TCP there is no receiving interface.
    EXPECT_EQ(Call(updateNetConfigProc, nullptr, request), -1);
    EXPECT_EQ(reply_, nullptr);
    // The loopback interface's MAC is all zeros: another camera's request.
    EXPECT_EQ(Call(updateNetConfigProc, "lo", request), -1);
    EXPECT_EQ(reply_, nullptr);
    // A request without a Mac is refused the same way.
    EXPECT_EQ(Call(updateNetConfigProc, "lo", R"({"Data": {"Ipv4": "198.51.100.7"}})"), -1);
    // None of the three refusals reached the core service.
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(NetworkTest, PermanentChangeOnAnotherInterfaceChangesNothing) {
    FakeCore core;
    core.Answer("/Network/NetAttr/Eth/0", R"({"Header": {"Code": 200}})");
    // The all-zero Mac matches lo's, so the request is this camera's and gets a broadcast code-0
    // reply carrying the serial. Yet a permanent change arriving on lo sends nothing to the core.
    ASSERT_EQ(Call(updateNetConfigProc, "lo", R"({"Header": {"Permanent": "1"},
        "Data": {"Mac": "00:00:00:00:00:00", "Ipv4": "198.51.100.7", "Netmask": "255.255.255.0"}})"), 0);
    EXPECT_EQ(IntAt(reply_, "Header/Code"), 0);
    EXPECT_EQ(TextAt(reply_, "Header/SendType"), "Broadcast");
    EXPECT_EQ(TextAt(reply_, "Data/SerialNumber"), "CORESN0001");
    EXPECT_TRUE(core.Requests().empty());
}

TEST_F(NetworkTest, PermanentChangeIsAskedOfTheCoreService) {
    FakeCore core;
    core.Answer("/Network/NetAttr/Eth/0", R"({"Header": {"Code": 200}})");
    // ModifyNetAttr sends a put with DHCP off, and a null gateway leaves no gateway member in the
    // request. The core's Code 200 gives 0; Code 500 gives -1.
    EXPECT_EQ(ModifyNetAttr("198.51.100.7", "255.255.255.0", nullptr), 0);
    ASSERT_EQ(core.Requests().size(), 1u);
    EXPECT_EQ(core.Requests()[0],
              R"({"Header":{"Uri":"/Network/NetAttr/Eth/0","Method":"put"},"Data":{"EthName":"eth0","EnableDhcp":0,)"
              R"("IpAddrV4":"198.51.100.7","IpMaskV4":"255.255.255.0"}})");
    core.Answer("/Network/NetAttr/Eth/0", R"({"Header": {"Code": 500}})");
    EXPECT_EQ(ModifyNetAttr("198.51.100.7", "255.255.255.0", "198.51.100.1"), -1);
}

TEST_F(NetworkTest, SetMacReachesTheCoreServiceOnlyForThisCamera) {
    FakeCore core;
    core.Answer("/Network/Functions/ModifyMac", R"({"Header": {"Code": 0}})");
    // A request without MacAddr is refused with a broadcast reply naming this camera's serial. The
    // serial match is case-sensitive, so the lower-case serial is refused as well, and neither
    // request reaches the core.
    EXPECT_EQ(Call(updateSetMacProc, "eth0", R"({"Data": {"EthName": "eth0", "SerialNumber": "CORESN0001"}})"), -1);
    EXPECT_EQ(IntAt(reply_, "Header/Code"), -1);
    EXPECT_EQ(TextAt(reply_, "Header/SendType"), "Broadcast");
    EXPECT_EQ(TextAt(reply_, "Data/SerialNumber"), "CORESN0001");
    EXPECT_EQ(Call(updateSetMacProc, "eth0",
                   R"({"Data": {"EthName": "eth0", "MacAddr": "02:11:22:33:44:55", "SerialNumber": "coresn0001"}})"),
              -1);
    EXPECT_TRUE(core.Requests().empty());

    EXPECT_EQ(Call(updateSetMacProc, "eth0",
                   R"({"Data": {"EthName": "eth0", "MacAddr": "02:11:22:33:44:55", "SerialNumber": "CORESN0001"}})"),
              0);
    EXPECT_EQ(IntAt(reply_, "Header/Code"), 0);
    ASSERT_EQ(core.Requests().size(), 1u);
    // The MAC goes to the core inside a MacInfo array, together with the interface name from the
    // request.
    EXPECT_EQ(core.Requests()[0],
              R"({"Header":{"Uri":"/Network/Functions/ModifyMac","Method":"put"},)"
              R"("Data":{"MacInfo":[{"EthName":"eth0","MacAddr":"02:11:22:33:44:55"}]}})");
}

TEST_F(NetworkTest, SetCustomerSNUpdatesTheRecordWhenTheCoreServiceAgrees) {
    FakeCore core;
    const std::string request = R"({"Data": {"CustomerSN": "CUST-42", "SerialNumber": "CORESN0001"}})";
    // With no answer set up for /Core/CustomerSN, the core call fails and the stored record keeps
    // no CustomerSN.
    EXPECT_EQ(Call(updateSetCustomerSNProc, "eth0", request), -1);  // no answer
    EXPECT_EQ(record_->CustomerSN, nullptr);

    core.Answer("/Core/CustomerSN", R"({"Header": {"Code": 200}})");
    // Once the core answers Code 200, record_ takes the new value and the reply echoes it with
    // this camera's serial.
    EXPECT_EQ(Call(updateSetCustomerSNProc, "eth0", request), 0);
    EXPECT_EQ(TextAt(reply_, "Data/CustomerSN"), "CUST-42");
    EXPECT_EQ(TextAt(reply_, "Data/SerialNumber"), "CORESN0001");
    ASSERT_NE(record_->CustomerSN, nullptr);
    EXPECT_STREQ(record_->CustomerSN, "CUST-42");
    EXPECT_EQ(core.Requests().back(),
              R"({"Header":{"Uri":"/Core/CustomerSN","Method":"put"},"Data":{"CustomerSN":"CUST-42"}})");

    // A request for another serial returns -1 and leaves the record as it was, though the reply
    // still echoes the requested CustomerSN.
    EXPECT_EQ(Call(updateSetCustomerSNProc, "eth0", R"({"Data": {"CustomerSN": "X", "SerialNumber": "OTHER"}})"), -1);
    EXPECT_STREQ(record_->CustomerSN, "CUST-42");
    EXPECT_EQ(TextAt(reply_, "Data/CustomerSN"), "X");
}

TEST_F(NetworkTest, RequestsForAnotherCameraAreRefused) {
    // A wrong or missing serial is refused with -1. SetOnvifDiscovery replies by broadcast, while
    // ClearIpTable replies with only Code -1.
    EXPECT_EQ(Call(updateSetOnvifDiscoveryProc, "eth0", R"({"Data": {"SerialNumber": "OTHER", "OnvifDiscoveryStatus": 0}})"),
              -1);
    EXPECT_EQ(TextAt(reply_, "Header/SendType"), "Broadcast");
    EXPECT_EQ(Call(updateSetOnvifDiscoveryProc, "eth0", R"({"Data": {"OnvifDiscoveryStatus": 0}})"), -1);
    EXPECT_EQ(Call(updateClearIpTableProc, "eth0", R"({"Data": {"SerialNumber": "OTHER"}})"), -1);
    EXPECT_EQ(Compact(reply_), R"({"Header":{"Code":-1}})");
}

TEST_F(NetworkTest, ClearIpTableIsRefusedAfterTheFirstMinutes) {
    // With the tick count at 180, a correct serial is still refused; where the cutoff lies below
    // that is not shown.
    nTickCount = 180;
    EXPECT_EQ(Call(updateClearIpTableProc, "eth0", R"({"Data": {"SerialNumber": "CORESN0001"}})"), -1);
    EXPECT_EQ(Compact(reply_), R"({"Header":{"Code":-1}})");
}

}  // namespace
