// Cameras named by serial number or MAC, and discovery replies merged
// into one record per camera whatever framing and interface they came by.
#include <gtest/gtest.h>

#include "tidectl/cameras/discovery.h"

namespace tidectl {
namespace {

Reply DiscoveryReply(Framing framing, const char *serial, const char *mac, const char *version) {
    Reply r;
    r.framing = framing;
    r.iface = "lan0";
    JsonPtr data = NewObject();
    if (serial) SetText(data.get(), "SerialNumber", serial);
    SetText(data.get(), "Mac", mac);
    SetText(data.get(), "Version", version);
    SetText(data.get(), "Ipv4", "192.0.2.10");
    if (framing == Framing::kHttp) {
        r.body = std::move(data);
    } else {
        r.body = NewObject();
        SetInt(r.body.get(), "Header/Code", 0);
        SetNode(r.body.get(), "Data", std::move(data));
    }
    return r;
}

TEST(CameraNameTest, MacOrSerial) {
    struct Case {
        const char *text;
        bool mac;
    } cases[] = {{"00:1a:2b:3c:4d:5e", true}, {"00-1A-2B-3C-4D-5E", true}, {"A31C24120042", false},
                 {"00:1a:2b:3c:4d", false},  {"00:1a:2b:3c:4d:5g", false}, {"00000000001a2b3c4d5e", false}};
    for (const Case &c : cases) EXPECT_EQ(ParseCameraName(c.text).isMac, c.mac) << c.text;
    EXPECT_TRUE(SameMac("00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e"));
    EXPECT_FALSE(SameMac("", ""));
}

TEST(MergeTest, OneRecordPerCameraFramedFirst) {
    std::vector<Camera> cams;
    MergeReply(DiscoveryReply(Framing::kFramed, "A1", "00:1a:2b:3c:4d:5e", "v2"), 3, &cams);
    MergeReply(DiscoveryReply(Framing::kHttp, "A1", "00:1a:2b:3c:4d:5e", "v1"), 3, &cams);
    MergeReply(DiscoveryReply(Framing::kFramed, "B2", "00:1a:2b:3c:4d:60", "v1"), 3, &cams);
    Reply notDiscovery;
    notDiscovery.body = NewObject();
    SetInt(notDiscovery.body.get(), "Header/Code", 0);
    MergeReply(notDiscovery, 3, &cams);
    ASSERT_EQ(cams.size(), 2u);
    EXPECT_EQ(cams[0].serial, "A1");
    EXPECT_EQ(cams[0].version, "v2");
    EXPECT_EQ(cams[0].iface, "lan0");
    EXPECT_TRUE(Matches(cams[0], ParseCameraName("00:1A:2B:3C:4D:5E")));
    EXPECT_TRUE(Matches(cams[1], ParseCameraName("B2")));
    EXPECT_FALSE(Matches(cams[1], ParseCameraName("b2")));  // serial numbers keep their case
}

// Two cameras on the factory address answer in pieces that a PC cannot
// tell apart: a record put together from them must not be listed, while
// each camera's HTTP reply is.
TEST(MergeTest, PiecedFramedRepliesFromASharedAddressGiveWayToHttp) {
    Interface lan0;
    lan0.name = "lan0";
    lan0.index = 3;
    auto from = [](Reply r, const char *ip, int fragments) {
        r.from = Endpoint(in_addr{}, 10008);
        ParseIpv4(ip, &r.from.sin_addr);
        r.fragments = fragments;
        return r;
    };
    std::vector<Reply> replies;
    // A's first piece with B's second: A's serial number, B's version.
    replies.push_back(from(DiscoveryReply(Framing::kFramed, "A1", "00:1a:2b:3c:4d:5e", "mixed"), "192.0.2.10", 2));
    replies.push_back(from(DiscoveryReply(Framing::kHttp, "A1", "00:1a:2b:3c:4d:5e", "v1"), "192.0.2.10", 1));
    replies.push_back(from(DiscoveryReply(Framing::kHttp, "B2", "00:1a:2b:3d:02:5e", "v2"), "192.0.2.10", 1));
    // A camera alone at its address keeps its framed record.
    replies.push_back(from(DiscoveryReply(Framing::kFramed, "C3", "00:1a:2b:3d:03:5e", "v3-framed"), "192.0.2.11", 2));
    replies.push_back(from(DiscoveryReply(Framing::kHttp, "C3", "00:1a:2b:3d:03:5e", "v3-http"), "192.0.2.11", 1));
    std::vector<Camera> cams;
    MergeReplies(replies, {lan0}, &cams);
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(cams[0].serial, "A1");
    EXPECT_EQ(cams[0].version, "v1");
    EXPECT_EQ(cams[0].ifindex, 3);
    EXPECT_EQ(cams[1].version, "v2");
    EXPECT_EQ(cams[2].version, "v3-framed");
}

}  // namespace
}  // namespace tidectl
