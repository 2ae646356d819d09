// What a camera says it checks before anything is stopped (its answer to
// GET "/Update/Capabilities"), and an upgrade file checked against it on
// the PC, so that a file the camera would refuse never stops its services.
#pragma once

#include <cstdint>
#include <string>

#include "tidectl/json_doc.h"
#include "tidectl/upgrade/camera_upgrade.h"

namespace tidectl {

struct CameraCapabilities {
    std::string serial, version;
    int boardNumber = -1;  // checked by RPUF images; -1: the camera has none
    int boardType = 0;     // checked by BUPF files; 0 takes any
    std::string fileKeys;  // Ed25519 public keys, hexadecimal, comma separated
    bool keysRequired = false;
    int64_t freeKb = -1;   // room for the fetched file; -1 unknown
    bool servicesStopped = false;
    bool temporaryAddress = false;
    int restartGraceS = 0;  // 0: unknown
};

// From the reply's Data; false when it is not such an answer (a camera
// that predates it answers the request with an error).
bool ParseCapabilities(CommonJson *data, CameraCapabilities *out);

// A refusal in the camera's vocabulary (upgrade/fail_reason.h): the code
// and a line for people. An empty code: the camera would take the file.
struct Refusal {
    std::string code;
    std::string text;
};
Refusal CheckAgainstCamera(const UpgradeFile &file, const CameraCapabilities &caps);

}  // namespace tidectl
