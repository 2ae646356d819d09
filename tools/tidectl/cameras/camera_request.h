// A request to one camera named by serial number or MAC, sent by UDP
// broadcast so that it reaches a camera on another subnet, and the one
// reply that comes from that camera.
#pragma once

#include <functional>
#include <string>

#include "tidectl/cameras/discovery.h"
#include "tidectl/cameras/request_sign.h"
#include "tidectl/cli.h"

namespace tidectl {

// The core service may take 6 s to change a MAC; the reply comes after.
inline constexpr double kCameraRequestTimeoutS = 8.0;

struct Target {
    CameraName name;
    std::string serial;  // known, or found by discovery
    std::string mac;
    std::string ip;     // its wired address, as it reports it
    in_addr from{};     // the address its discovery reply came from
    std::string iface;  // the interface to send on
    int ifindex = 0;
    std::string version;  // the firmware it reported
    std::string upgrade;  // its "UpgradeStatus", empty without a job
    SignState sign;       // whether its changes must be signed, and its nonce
    // Found only by its capabilities: its services are stopped for an
    // upgrade (ip, mac and version may be unknown).
    bool servicesStopped = false;
};

// The target for a camera discovery found, named as given: the request
// goes out on the interface that reaches the named interface of it.
Target TargetOf(const Camera &cam, const CameraName &name);

// Finds the camera by discovery: its serial number, MAC, address and the
// interface it answered on; a camera named by serial number whose services
// are stopped is found by its capabilities. Returns an exit status;
// kExitOk when found.
int ResolveTarget(const std::string &name, const std::string &iface, Target *target);

// Broadcasts the envelope, a change, on the target's interface (signed
// when the camera requires it) and waits for the first reply that isMine
// accepts, or for the camera's refusal of the signature. kExitOk with
// *reply, or kExitNoAnswer (kExitUsage without a usable admin key) with a
// message printed.
int AskCamera(const Target &target, CommonJson *envelope, double timeoutS,
              const std::function<bool(const Reply &)> &isMine, Reply *reply);

// The options every camera command takes.
#define TIDECTL_CAMERA_OPTIONS                                                                   \
    {"--iface", "IF", "use this interface only (default: every one)"},                          \
        {"--timeout", "S", "seconds to wait for the camera's answer (default 8)"},               \
        {"--json", nullptr, "print the camera's reply as JSON"}, TIDECTL_KEY_OPTION

// Prints the outcome: the reply as JSON with --json, else the line given
// (on success) or the camera's refusal. Returns the exit status.
int Report(const Args &args, const Reply &reply, const std::string &okLine, const std::string &what);

}  // namespace tidectl
