// The cameras an upgrade of several goes to: every one or those named,
// never one whose address another camera shares, and every name that
// found no camera said so.
#include <gtest/gtest.h>

#include "tidectl/commands/fleet_upgrade.h"

namespace tidectl {
namespace {

Camera Cam(const char *serial, const char *mac, const char *ip) {
    Camera c;
    c.serial = serial;
    c.mac = mac;
    c.ip = ip;
    c.record = NewObject();
    return c;
}

std::vector<std::string> Serials(const FleetSelection &s) {
    std::vector<std::string> out;
    for (const Camera *c : s.picked) out.push_back(c->serial);
    return out;
}

TEST(SelectFleetTest, EveryOneOrTheNamedNeverOneOnASharedAddress) {
    std::vector<Camera> found;
    found.push_back(Cam("A1", "00:1a:2b:3c:4d:5e", "192.0.2.100"));
    found.push_back(Cam("B2", "00:1a:2b:3d:02:5e", "192.0.2.101"));
    found.push_back(Cam("C3", "00:1a:2b:3d:03:5e", "192.0.2.10"));
    found.push_back(Cam("D4", "00:1a:2b:3d:04:5e", "192.0.2.10"));

    FleetSelection all = SelectFleet(found, {}, true);
    EXPECT_EQ(Serials(all), (std::vector<std::string>{"A1", "B2"}));
    ASSERT_EQ(all.problems.size(), 2u);  // C3 and D4, each naming the other
    EXPECT_NE(all.problems[0].find("C3: shares address 192.0.2.10 with D4"), std::string::npos) << all.problems[0];

    // By serial number and by MAC (any case), a camera named twice once,
    // and a name nobody answered to.
    FleetSelection named = SelectFleet(found, {"B2", "00:1A:2B:3C:4D:5E", "A1", "Z9"}, false);
    EXPECT_EQ(Serials(named), (std::vector<std::string>{"A1", "B2"}));
    ASSERT_EQ(named.problems.size(), 1u);
    EXPECT_EQ(named.problems[0].rfind("Z9: no camera", 0), 0u) << named.problems[0];

    // Named, a camera on a shared address is still refused.
    FleetSelection shared = SelectFleet(found, {"D4"}, false);
    EXPECT_TRUE(shared.picked.empty());
    EXPECT_EQ(shared.problems.size(), 1u);
}

}  // namespace
}  // namespace tidectl
