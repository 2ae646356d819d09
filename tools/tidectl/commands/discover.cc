// tidectl discover: the cameras on the LAN, as a table or JSON.
#include <cstdio>

#include "tidectl/cameras/discovery.h"
#include "tidectl/commands/commands.h"

namespace tidectl {

namespace {

// The help promises exit 0 when any camera is listed and 3 when none is, which is how Run ends
// below.
const CommandSpec kSpec{
    "discover",
    "[--iface IF] [--json] [--wait S] [--rounds N]",
    "Find the cameras on the LAN and list them.",
    "A discovery request goes out by broadcast on every interface (or one), in\n"
    "both framings, a few times; the answers are merged, one line per camera.\n"
    "The table shows serial number, address, MAC, model, firmware version and the\n"
    "state of an upgrade in progress; SIGNED says \"required\" for a camera that\n"
    "takes changes signed by an admin key only (see --key). --json prints every camera's whole record,\n"
    "with \"Iface\" (the PC's interface it answered on) added.\n"
    "\n"
    "A camera whose services were stopped for an upgrade leaves discovery\n"
    "unanswered; it is listed all the same, from the capabilities it still\n"
    "answers with, as \"services stopped\" (tidectl restore brings it back; in\n"
    "JSON its record has \"ServicesStopped\" 1).\n"
    "\n"
    "exit status: 0 when a camera answered, 3 when none did.",
    {{"--iface", "IF", "broadcast on this interface only"},
     {"--json", nullptr, "print the records as a JSON array"},
     {"--wait", "S", "seconds to wait after the last request (default 1.5)"},
     {"--rounds", "N", "requests sent, 0.3 s apart (default 3; 1 to 10)"}}};

// Stands an empty field in as "-" so the columns stay aligned.
std::string Cell(const std::string &text) { return text.empty() ? "-" : text; }

// Runs discovery twice. The normal round comes first, then a capabilities round that adds cameras
// whose services are stopped. Then it prints JSON or a table.
int Run(const Args &args) {
    if (!args.Positional().empty()) return Fail(kExitUsage, "discover takes no arguments (see tidectl discover --help)");
    DiscoverOptions options;
    options.iface = args.Get("--iface", "");
    double waitS = 0;
    std::string error;
    if (!args.Number("--wait", kDiscoverWaitMs / 1000.0, &waitS, &error)) return Fail(kExitUsage, error);
    // Seconds become milliseconds, truncated: 1.5 gives 1500, and 0.0004 gives 0.
    options.waitMs = static_cast<int>(waitS * 1000);
    double rounds = 0;
    if (!args.Number("--rounds", kDiscoverRounds, &rounds, &error)) return Fail(kExitUsage, error);
    // The rounds value must be a whole number within range: 2.5 is rejected, and so are 0 and
    // anything above kDiscoverMaxRounds.
    if (rounds < 1 || rounds > kDiscoverMaxRounds || rounds != static_cast<int>(rounds))
        return Fail(kExitUsage, "--rounds takes a whole number from 1 to " + std::to_string(kDiscoverMaxRounds));
    options.rounds = static_cast<int>(rounds);
    std::vector<Camera> cameras;
    if (!Discover(options, &cameras, &error)) return Fail(kExitNoAnswer, error);
    DiscoverOptions stoppedOptions = options;
    stoppedOptions.uri = kCapabilitiesUri;
    std::vector<Camera> stopped;
    // Failure of the capabilities round is ignored. Its cameras are added only when their serial
    // is non-empty and was not already listed by the normal round.
    if (Discover(stoppedOptions, &stopped, &error)) {
        for (Camera &c : stopped) {
            bool known = false;
            for (const Camera &k : cameras) known = known || k.serial == c.serial;
            if (known || c.serial.empty()) continue;
            // The UPGRADE column carries the stopped state and the command that brings the camera
            // back.
            c.upgrade = "services stopped (tidectl restore " + c.serial + ")";
            cameras.push_back(std::move(c));
        }
    }
    if (args.Has("--json")) {
        JsonPtr out = NewArray();
        for (const Camera &c : cameras) {
            // The record is copied so that adding "Iface" leaves the camera's own record
            // untouched; a copy that comes back null is skipped.
            JsonPtr record(Common_Json_Duplicate(c.record.get(), 1));
            if (!record) continue;
            SetText(record.get(), "Iface", c.iface);
            Append(out.get(), std::move(record));
        }
        std::printf("%s\n", PrintJson(out.get(), true).c_str());
    } else if (!cameras.empty()) {
        std::printf("%-20s %-15s %-17s %-16s %-24s %-8s %-16s %s\n", "SERIAL", "IP", "MAC", "MODEL", "VERSION",
                    "IFACE", "UPGRADE", "SIGNED");
        for (const Camera &c : cameras)
            std::printf("%-20s %-15s %-17s %-16s %-24s %-8s %-16s %s\n", Cell(c.serial).c_str(), Cell(c.ip).c_str(),
                        Cell(c.mac).c_str(), Cell(c.model).c_str(), Cell(c.version).c_str(), Cell(c.iface).c_str(),
                        Cell(c.upgrade).c_str(), TextAt(c.record.get(), "RequestAuth") ? "required" : "-");
    }
    // With no camera, --json still prints an empty array first, and the command then exits with
    // the no-answer status.
    if (cameras.empty()) {
        return Fail(kExitNoAnswer, "no camera answered" + (options.iface.empty() ? std::string() : " on " + options.iface) +
                                       "; check the cable and that the cameras are powered");
    }
    return kExitOk;
}

}  // namespace

const Command kDiscoverCommand{&kSpec, Run};

}  // namespace tidectl
