/*
 * Queries interface address, mask, MAC, gateway and link status from the running kernel and checks
 * them against loopback's fixed values and the host's route table. Strings come back as heap
 * blocks the caller owns and the Text holder releases. The socket returned by the link-status call
 * can be reused for single-field queries. Those queries write into a caller-supplied block of
 * COMMON_NETINFO_TEXT_SIZE bytes. IPv4 and IPv6 address text validation is checked as well.
 */
#include "common/netinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/memory.h"

namespace {

// Frees a block handed back by the queries.
struct Text {
    // Starts null, so a query that sets nothing is freed harmlessly and prints as <null>.
    char *p = nullptr;
    ~Text() { TIDE_FREE(p); }
    std::string str() const { return p ? p : "<null>"; }
};

TEST(NetInfo, LoopbackValuesComeFromTheKernel) {
    Text ip, mask, gw, mac;
    ASSERT_EQ(Common_GetLocalNetInfo("lo", 0, &ip.p, &mask.p, &gw.p, &mac.p), 0);
    EXPECT_EQ(ip.str(), "127.0.0.1");
    EXPECT_EQ(mask.str(), "255.0.0.0");
    EXPECT_EQ(mac.str(), "00:00:00:00:00:00");
    EXPECT_EQ(gw.str(), "");  // no default route leaves through lo
}

TEST(NetInfo, MissingOrOverlongInterfaceIsReportedAndGatewayEmpty) {
    for (const char *name : {"nosuch0", "an-interface-name-too-long", ""}) {
        SCOPED_TRACE(name);
        Text ip, gw;
        // Unknown, overlong and empty names all return 1, leave the IP unset and still hand back
        // an empty gateway string.
        EXPECT_EQ(Common_GetLocalNetInfo(name, 0, &ip.p, nullptr, &gw.p, nullptr), 1);
        EXPECT_EQ(ip.p, nullptr);
        EXPECT_EQ(gw.str(), "");
    }
    EXPECT_EQ(Common_GetLocalNetInfo(nullptr, 0, nullptr, nullptr, nullptr, nullptr), -1);
    // A missing interface gives -2 here, apart from the -1 of a null name.
    EXPECT_EQ(Common_GetNetLinkStatus("nosuch0", 0, 0, nullptr), -2);
}

TEST(NetInfo, ReusedBlockIsOverwrittenAndTerminated) {
    char block[COMMON_NETINFO_TEXT_SIZE];
    std::memset(block, 'x', sizeof(block));
    char *p = block;
    // For lo the status call returns an open socket, which the queries below reuse and which is
    // closed at the end.
    int sock = Common_GetNetLinkStatus("lo", 0, 0, nullptr);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(Common_GetNetMask(sock, "lo", &p), 0);
    EXPECT_EQ(p, block);
    EXPECT_STREQ(block, "255.0.0.0");
    // The block was filled with 'x', so its last byte being a terminator shows the query wrote up
    // to the block's end.
    EXPECT_EQ(block[COMMON_NETINFO_TEXT_SIZE - 1], 0);
    // A failed query leaves the caller's block alone.
    EXPECT_EQ(Common_GetNetIP(sock, "nosuch0", &p), -1);
    EXPECT_STREQ(block, "255.0.0.0");
    close(sock);
}

// The host's own default route, as /proc lists it, must be what the
// netlink dump finds.
TEST(NetInfo, GatewayMatchesTheKernelsDefaultRoute) {
    std::ifstream routes("/proc/net/route");
    std::string line, ifname;
    unsigned gateway = 0;
    std::getline(routes, line);  // column titles
    while (std::getline(routes, line)) {
        std::istringstream in(line);
        std::string name, dst, gw;
        in >> name >> dst >> gw;
        // Destination 00000000 marks a default route, and the last such line wins.
        if (dst == "00000000") {
            ifname = name;
            gateway = static_cast<unsigned>(std::stoul(gw, nullptr, 16));
        }
    }
    if (ifname.empty()) GTEST_SKIP() << "no default route on this host";
    // The hex column is the address held as a native integer, so printing its bytes in memory
    // order gives the dotted form.
    const auto *b = reinterpret_cast<const unsigned char *>(&gateway);
    char want[32];
    std::snprintf(want, sizeof(want), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    Text gw;
    ASSERT_EQ(Common_GetGateway(ifname.c_str(), &gw.p), 0);
    EXPECT_EQ(gw.str(), want);
}

TEST(NetInfo, IpAddrIsValid) {
    struct {
        const char *text;
        int ipv6;
        int valid;
    } cases[] = {
        {"192.168.1.10", 0, 1}, {"192.168.1.300", 0, 0}, {"1.2.3", 0, 0},
        {"1.2.3.4 ", 0, 0},     {"::1", 0, 0},           {"::1", 1, 1},
        {"fe80::1:2", 1, 1},    {"1.2.3.4", 1, 0},       {"", 0, 0},
        {nullptr, 0, 0},        {nullptr, 1, 0},
    };
    // The ipv6 flag selects the family, so each form is valid only under its own flag; a trailing
    // space, three parts or an octet over 255 makes IPv4 text invalid.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        EXPECT_EQ(Common_IpAddr_IsValid(c.text, c.ipv6), c.valid);
    }
}

}  // namespace
