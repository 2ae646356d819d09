// Finding cameras: discovery requests broadcast on every interface (or
// one) in both framings, a few times as datagrams get lost, and the
// replies merged into one record per camera.
#pragma once

#include <string>
#include <vector>

#include "tidectl/cameras/interfaces.h"
#include "tidectl/cameras/wire.h"
#include "tidectl/json_doc.h"

namespace tidectl {

inline constexpr int kDiscoverRounds = 3;
inline constexpr int kDiscoverMaxRounds = 10;
inline constexpr int kDiscoverRoundGapMs = 300;
inline constexpr int kDiscoverWaitMs = 1500;  // after the last round
inline constexpr int kDiscoverSettleMs = 50;  // after the sought camera's first reply, for its others
inline constexpr const char *kDiscoveryUri = "/Update/Discovery";
inline constexpr const char *kCapabilitiesUri = "/Update/Capabilities";

struct Camera {
    std::string serial;
    std::string ip;
    std::string mac;
    std::string model;
    std::string version;
    std::string upgrade;  // "UpgradeStatus", empty when no job
    std::string iface;    // the PC's interface it answered on (its wired one's, when seen)
    int ifindex = 0;
    in_addr from{};       // the reply's sender
    JsonPtr record;       // the discovery "Data" as received

    // Every way it answered: a camera on two of the PC's LANs answers on
    // both, each time from the address of the interface that received.
    struct Path {
        std::string iface;
        int ifindex = 0;
        in_addr from{};
    };
    std::vector<Path> paths;
    // The path on which the request reaches the camera's interface with
    // this address (its wired one by default).
    const Path *PathTo(const std::string &address) const;
};

struct DiscoverOptions {
    std::string iface;  // empty: every interface
    int rounds = kDiscoverRounds;
    int waitMs = kDiscoverWaitMs;
    std::string serial;  // stop as soon as this camera answered (when not empty)
    // What is asked. A camera whose services were stopped for an upgrade
    // leaves discovery unanswered but still answers kCapabilitiesUri, with
    // its serial number and version (no addresses: those come from the
    // reply's sender).
    const char *uri = kDiscoveryUri;
};

bool Discover(const DiscoverOptions &options, std::vector<Camera> *out, std::string *error);

// The camera a user names: a serial number, or a MAC address (any case,
// ':' or '-').
struct CameraName {
    std::string text;
    bool isMac = false;
};
CameraName ParseCameraName(const std::string &text);
bool SameMac(const std::string &a, const std::string &b);
bool Matches(const Camera &camera, const CameraName &name);

// Merges every reply of a discovery into one record per camera, sorted
// by serial number. Framed replies in pieces from an address that several
// cameras answer from are left out (their pieces cannot be told apart).
void MergeReplies(const std::vector<Reply> &replies, const std::vector<Interface> &ifaces, std::vector<Camera> *out);

// Merges a reply into the list (one record per serial number, or per
// MAC, or per sender). Discovery replies only.
void MergeReply(const Reply &reply, int ifindex, std::vector<Camera> *cameras);

}  // namespace tidectl
