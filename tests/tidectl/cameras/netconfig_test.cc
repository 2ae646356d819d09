// netconfig's verdict: the settings the camera reports after the change,
// against those asked for.
#include <gtest/gtest.h>

#include "tidectl/cameras/netconfig_result.h"

namespace tidectl {
namespace {

// Each case's reply text is parsed and handed to NetconfigDifference with the settings asked for.
// An empty result means every asked setting matched. Otherwise each mismatch reads "<field>
// <reported>, not <asked>", and mismatches are joined by "; " in the order address, netmask,
// gateway.
TEST(NetconfigResultTest, WhatTheCameraReportsAgainstWhatWasAsked) {
    const NetSettings full{"192.0.2.101", "255.255.255.0", "192.0.2.1"};
    struct Case {
        const char *name;
        // A field left as std::nullopt is not checked at all. In "only the gateway asked" the
        // address and netmask differ and still give no difference.
        NetSettings asked;
        const char *reply;
        // An empty gateway in the reply, a missing member, or a non-text value (the "not a text"
        // case) is written as "none".
        const char *difference;
    } cases[] = {
        {"applied", full, R"({"Ipv4":"192.0.2.101","Netmask":"255.255.255.0","Gateway":"192.0.2.1"})", ""},
        {"left as it was", full, R"({"Ipv4":"192.0.2.10","Netmask":"255.255.255.0","Gateway":"192.0.2.1"})",
         "address 192.0.2.10, not 192.0.2.101"},
        {"all three differ", full, R"({"Ipv4":"192.0.2.10","Netmask":"255.255.0.0","Gateway":""})",
         "address 192.0.2.10, not 192.0.2.101; netmask 255.255.0.0, not 255.255.255.0; gateway none, not 192.0.2.1"},
        {"nothing read back", full, R"({})",
         "address none, not 192.0.2.101; netmask none, not 255.255.255.0; gateway none, not 192.0.2.1"},
        {"only the gateway asked", {std::nullopt, std::nullopt, "192.0.2.1"},
         R"({"Ipv4":"192.0.2.10","Netmask":"255.255.0.0","Gateway":"192.0.2.1"})", ""},
        {"not a text", {"192.0.2.101", std::nullopt, std::nullopt}, R"({"Ipv4":3221226085})",
         "address none, not 192.0.2.101"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // ASSERT_TRUE stops the case on a malformed literal, so NetconfigDifference is never
        // called with a null document.
        JsonPtr data = ParseJson(c.reply, &error);
        ASSERT_TRUE(data) << error;
        EXPECT_EQ(NetconfigDifference(c.asked, data.get()), c.difference);
    }
}

}  // namespace
}  // namespace tidectl
