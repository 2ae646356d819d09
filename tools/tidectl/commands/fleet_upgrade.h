// Upgrading many cameras with one file: the cameras chosen from one
// discovery, a bounded number upgraded at once by the one-camera upgrade,
// all transfers served by one built-in FTP server (TFTP for a camera that
// does not offer FTP) from one open file,
// one progress line per camera and a summary table at the end.
#pragma once

#include <string>
#include <vector>

#include "tidectl/cameras/discovery.h"
#include "tidectl/upgrade/camera_upgrade.h"

namespace tidectl {

inline constexpr int kFleetDefaultParallel = 4;
// Upgrades at once: as many transfers as the built-in server takes.
inline constexpr int kFleetMaxParallel = 64;

// The cameras an upgrade of several goes to, from one discovery: every
// camera (all), or the ones named (serial number or MAC). A camera that
// shares its address with another that answered cannot be upgraded (the
// upgrade speaks to it over TCP at that address); a name that no camera
// answered to is a problem too. One line per problem.
struct FleetSelection {
    std::vector<const Camera *> picked;  // in discovery's order, each once
    std::vector<std::string> problems;
};
FleetSelection SelectFleet(const std::vector<Camera> &found, const std::vector<std::string> &names, bool all);

struct FleetRequest {
    std::vector<std::string> names;  // empty with all
    bool all = false;
    int parallel = kFleetDefaultParallel;
    UpgradeOptions base;  // source, reboot wait, interface; camera and server are set per camera
};

// Runs the upgrades and prints their progress and the summary; returns
// the exit status: 0 when every camera was upgraded.
int RunFleetUpgrade(const UpgradeFile &file, const FleetRequest &request);

}  // namespace tidectl
