// Upgrading many cameras with one file: the cameras chosen from one
// discovery, a bounded number upgraded at once by the one-camera upgrade,
// all transfers served by one built-in FTP server (TFTP for a camera that
// does not offer FTP) from one open file, one progress line per camera and
// an overall line, a table of every camera of the command at the end, and
// the same as a report for the site's records.
#pragma once

#include <string>
#include <vector>

#include "tidectl/cameras/discovery.h"
#include "tidectl/upgrade/camera_upgrade.h"
#include "tidectl/view/fleet_report.h"

namespace tidectl {

inline constexpr int kFleetDefaultParallel = 4;
// Upgrades at once: as many transfers as the built-in server takes.
inline constexpr int kFleetMaxParallel = 64;

// A camera an upgrade of several is asked for: by serial number or MAC
// on the command line, or by both from a report.
struct FleetWanted {
    std::string serial, mac;
    std::string Name() const { return serial.empty() ? mac : serial; }
};
FleetWanted WantedOfName(const std::string &name);
// The cameras of a report worth another try (failed, silent, interrupted),
// each once.
std::vector<FleetWanted> RetryTargets(const std::vector<FleetEntry> &report);

// The cameras an upgrade of several goes to, from one discovery: every
// camera (all), or the ones wanted. A camera that shares its address with
// another that answered cannot be upgraded (the upgrade speaks to it over
// TCP at that address) and is left out; a wanted camera that did not
// answer is silent. One line per problem.
struct FleetSelection {
    std::vector<const Camera *> picked;  // in discovery's order, each once
    struct LeftOut {
        const Camera *camera;
        std::string why;
    };
    std::vector<LeftOut> leftOut;
    std::vector<FleetWanted> silent;
    std::vector<std::string> problems;
};
FleetSelection SelectFleet(const std::vector<Camera> &found, const std::vector<FleetWanted> &wanted, bool all);
FleetSelection SelectFleet(const std::vector<Camera> &found, const std::vector<std::string> &names, bool all);

struct FleetRequest {
    std::vector<FleetWanted> wanted;  // empty with all
    bool all = false;
    int parallel = kFleetDefaultParallel;
    UpgradeOptions base;  // source, reboot wait, interface; camera and server are set per camera
    std::string reportPath;  // "" for none; .json or .csv
};

// Runs the upgrades and prints their progress and the summary, and
// writes the report (also after Ctrl-C); returns the exit status: 0 when
// every camera was upgraded or up to date.
int RunFleetUpgrade(const UpgradeFile &file, const FleetRequest &request);

}  // namespace tidectl
