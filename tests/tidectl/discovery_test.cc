// Cameras named by serial number or MAC, and discovery replies merged
// into one record per camera whatever framing and interface they came by.
#include <gtest/gtest.h>

#include "tidectl/discovery.h"

namespace tidectl {
namespace {

// An HTTP discovery body is the data object itself; a framed one wraps it under Data with
// Header/Code 0. A null serial leaves SerialNumber out.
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

// Only six hex pairs, separated by colons or dashes in either case, make a MAC. Five pairs, a
// non-hex digit, or twenty unseparated digits are taken as serial numbers. SameMac ignores case
// and separator, yet two empty strings do not match.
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

// A1 answers framed with v2, then over HTTP with v1. One record results, and it keeps the framed
// v2. A reply without Data adds no record. Matching by MAC ignores case; matching by serial does
// not.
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

}  // namespace
}  // namespace tidectl
