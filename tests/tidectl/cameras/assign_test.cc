// Addresses planned for a LAN of cameras: counted up within the subnet,
// past the taken ones, never the subnet's own or broadcast address.
#include <gtest/gtest.h>

#include "tidectl/cameras/assign.h"
#include "tidectl/cameras/wire.h"

namespace tidectl {
namespace {

in_addr A(const char *text) {
    in_addr a{};
    EXPECT_TRUE(ParseIpv4(text, &a)) << text;
    return a;
}

TEST(PlanAddressesTest, CountsUpWithinTheSubnetPastTakenAddresses) {
    struct Case {
        const char *first, *mask;
        size_t count;
        std::vector<const char *> taken;
        std::vector<const char *> want;  // empty: refused
    } cases[] = {
        {"192.0.2.100", "255.255.255.0", 3, {"192.0.2.101", "192.0.2.1"}, {"192.0.2.100", "192.0.2.102", "192.0.2.103"}},
        // The subnet's own address is no host's; the broadcast ends it.
        {"192.0.2.0", "255.255.255.0", 1, {}, {"192.0.2.1"}},
        {"192.0.2.253", "255.255.255.0", 2, {}, {"192.0.2.253", "192.0.2.254"}},
        {"192.0.2.253", "255.255.255.0", 3, {}, {}},
        {"198.51.100.7", "255.255.255.252", 1, {}, {}},  // the broadcast itself
        {"198.51.100.5", "255.255.255.252", 2, {"198.51.100.6"}, {}},
        // Across the third byte in a wider subnet.
        {"10.1.0.255", "255.255.0.0", 2, {}, {"10.1.0.255", "10.1.1.0"}},
        {"192.0.2.10", "255.0.255.0", 1, {}, {}},      // not a netmask
        {"192.0.2.10", "255.255.255.255", 1, {}, {}},  // no room for hosts
    };
    for (const Case &c : cases) {
        std::vector<in_addr> taken, got;
        for (const char *t : c.taken) taken.push_back(A(t));
        std::string error;
        const bool ok = PlanAddresses(A(c.first), A(c.mask), c.count, taken, &got, &error);
        EXPECT_EQ(ok, !c.want.empty()) << c.first << "/" << c.mask << " x" << c.count;
        if (!ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        std::vector<std::string> texts;
        for (in_addr a : got) texts.push_back(AddressText(a));
        EXPECT_EQ(texts, std::vector<std::string>(c.want.begin(), c.want.end())) << c.first;
    }
}

}  // namespace
}  // namespace tidectl
