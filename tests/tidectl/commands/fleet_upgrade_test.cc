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

    FleetSelection all = SelectFleet(found, std::vector<std::string>{}, true);
    EXPECT_EQ(Serials(all), (std::vector<std::string>{"A1", "B2"}));
    ASSERT_EQ(all.problems.size(), 2u);  // C3 and D4, each naming the other
    EXPECT_NE(all.problems[0].find("C3: shares address 192.0.2.10 with D4"), std::string::npos) << all.problems[0];
    ASSERT_EQ(all.leftOut.size(), 2u);  // kept for the table, with why
    EXPECT_EQ(all.leftOut[1].camera->serial, "D4");
    EXPECT_EQ(all.leftOut[1].why.rfind("shares address 192.0.2.10 with C3", 0), 0u) << all.leftOut[1].why;

    // By serial number and by MAC (any case), a camera named twice once,
    // and a name nobody answered to.
    FleetSelection named = SelectFleet(found, {"B2", "00:1A:2B:3C:4D:5E", "A1", "Z9"}, false);
    EXPECT_EQ(Serials(named), (std::vector<std::string>{"A1", "B2"}));
    ASSERT_EQ(named.problems.size(), 1u);
    EXPECT_EQ(named.problems[0].rfind("Z9: no camera", 0), 0u) << named.problems[0];
    ASSERT_EQ(named.silent.size(), 1u);
    EXPECT_EQ(named.silent[0].serial, "Z9");

    // Named, a camera on a shared address is still refused.
    FleetSelection shared = SelectFleet(found, {"D4"}, false);
    EXPECT_TRUE(shared.picked.empty());
    EXPECT_EQ(shared.problems.size(), 1u);
}

TEST(SelectFleetTest, ACameraFromAReportIsItsSerialNumberAndItsMac) {
    std::vector<Camera> found;
    found.push_back(Cam("A1", "00:1a:2b:3c:4d:5e", "192.0.2.100"));
    found.push_back(Cam("B2", "00:1a:2b:3d:02:5e", "192.0.2.101"));
    // A1 as the report knew it (its address since changed: never asked),
    // B2's serial number on another board's MAC, and a MAC alone.
    FleetSelection s = SelectFleet(found,
                                   std::vector<FleetWanted>{{"A1", "00:1A:2B:3C:4D:5E"},
                                                            {"B2", "00:1a:2b:99:99:99"},
                                                            {"", "00:1a:2b:3d:02:5e"}},
                                   false);
    EXPECT_EQ(Serials(s), (std::vector<std::string>{"A1", "B2"}));
    ASSERT_EQ(s.silent.size(), 1u);
    EXPECT_EQ(s.silent[0].mac, "00:1a:2b:99:99:99");
    EXPECT_NE(s.problems[0].find("serial number and MAC"), std::string::npos) << s.problems[0];
}

}  // namespace
}  // namespace tidectl
