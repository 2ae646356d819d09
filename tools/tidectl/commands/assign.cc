// tidectl assign-ips: every camera on the LAN its own address, each named
// by its wired MAC in a broadcast, so that cameras fresh from the factory,
// all on one address, can be told apart and reached one by one.
#include <cstdio>

#include "tidectl/cameras/assign.h"
#include "tidectl/cameras/camera_request.h"
#include "tidectl/cameras/interfaces.h"
#include "tidectl/cameras/request_sign.h"
#include "tidectl/commands/commands.h"
#include "tidectl/stop.h"

namespace tidectl {

namespace {

// The long text states the exit statuses of assign-ips, and Run below must keep to them. Status 1
// is for a refusal or a wrong address. Status 2 is for a bad command line or a plan with too few
// addresses. Status 3 is for no answer. The option table lists every flag Run reads, including
// --permanent, which only conflicts with --temporary.
const CommandSpec kSpec{
    "assign-ips",
    "FROM-ADDRESS [--netmask M] [--gateway G] [--temporary] [options]",
    "Give every camera on the LAN its own IPv4 address, counting up from one.",
    "The cameras are found by discovery and listed by serial number; each gets\n"
    "the next free address from FROM-ADDRESS on (this PC's addresses and the\n"
    "gateway are passed over), in a network request that names the camera by\n"
    "the MAC of its wired interface and goes out by broadcast, so it reaches\n"
    "cameras that share one address. The netmask defaults to that of this PC's\n"
    "interface on FROM-ADDRESS's subnet; the gateway to the one each camera has,\n"
    "when it lies in the new subnet. One line per camera says what it did.\n"
    "\n"
    "The addresses are permanent: they survive restarts, the reboot after an\n"
    "upgrade included. --temporary sets them only until each camera restarts.\n"
    "\n"
    "exit status: 0 every camera has its address, 1 a camera refused or reports\n"
    "another address, 2 wrong command line or too few addresses, 3 no camera\n"
    "answered (or one stopped answering).",
    {{"--netmask", "M", "the cameras' netmask"},
     {"--gateway", "G", "the cameras' default gateway"},
     {"--temporary", nullptr, "the settings last only until each camera restarts"},
     {"--permanent", nullptr, "(the default; kept for scripts that give it)"},
     {"--dry-run", nullptr, "print the addresses planned, change nothing"},
     {"--iface", "IF", "use this interface only (default: every one)"},
     {"--timeout", "S", "seconds to wait for each camera's answer (default 8)"},
     TIDECTL_KEY_OPTION}};

// Shows an empty field as "-" so each column of the table keeps a visible value and the columns
// stay aligned.
std::string Cell(const std::string &text) { return text.empty() ? "-" : text; }

// Works in this order: check the command line, settle the netmask, discover the cameras, and plan
// one address per camera while skipping taken ones. Then it asks the cameras one at a time, in
// discovery order, and prints one row each. A refusal sets kExitFailed, and a later silence does
// not undo it. A silence sets kExitNoAnswer only while the status is still OK, so a refusal
// anywhere wins.
int Run(const Args &args) {
    // FROM-ADDRESS is the only positional argument, and every other value comes from options.
    if (args.Positional().size() != 1) return Fail(kExitUsage, "give the first address (see tidectl assign-ips --help)");
    std::string error;
    double timeoutS = 0;
    // When --timeout is absent, kCameraRequestTimeoutS is the default. A value that is not a
    // number ends the command with the usage status.
    if (!args.Number("--timeout", kCameraRequestTimeoutS, &timeoutS, &error)) return Fail(kExitUsage, error);
    in_addr first{}, netmask{}, gateway{};
    if (!ParseIpv4(args.Positional()[0], &first))
        return Fail(kExitUsage, "'" + args.Positional()[0] + "' is not a dotted IPv4 address");
    const std::string iface = args.Get("--iface", "");
    if (auto text = args.Get("--netmask")) {
        if (!ParseIpv4(*text, &netmask)) return Fail(kExitUsage, "--netmask wants a dotted IPv4 address, not '" + *text + "'");
    } else {
        std::vector<Interface> ifaces;
        // When listing the interfaces fails, its error is dropped, and the message below asks for
        // --netmask instead.
        const Interface *on = BroadcastInterfaces(iface, &ifaces, &error) ? InterfaceFor(ifaces, first) : nullptr;
        if (!on) return Fail(kExitUsage, AddressText(first) + " is on none of this PC's subnets: give --netmask");
        netmask = on->netmask;
    }
    // The gateway text is parsed here only to reject a bad value early; gatewayFor hands the text
    // itself to each camera.
    const std::optional<std::string> gatewayText = args.Get("--gateway");
    if (gatewayText && !ParseIpv4(*gatewayText, &gateway))
        return Fail(kExitUsage, "--gateway wants a dotted IPv4 address, not '" + *gatewayText + "'");

    DiscoverOptions options;
    options.iface = iface;
    std::vector<Camera> cameras;
    // A failed discovery and an empty one both exit with the no-answer status, each with its own
    // message.
    if (!Discover(options, &cameras, &error)) return Fail(kExitNoAnswer, error);
    if (cameras.empty()) return Fail(kExitNoAnswer, "no camera answered discovery; check the cable and that the cameras are powered");
    if (cameras.size() > kMaxAssignCameras)
        return Fail(kExitUsage, std::to_string(cameras.size()) + " cameras answered; at most " +
                                    std::to_string(kMaxAssignCameras) + " at once");

    // A camera's own gateway stays when the new subnet holds it.
    auto gatewayFor = [&](const Camera &cam) -> std::string {
        if (gatewayText) return *gatewayText;
        in_addr own{};
        std::string text = TextAt(cam.record.get(), "Gateway").value_or("");
        if (!ParseIpv4(text, &own) || (own.s_addr & netmask.s_addr) != (first.s_addr & netmask.s_addr)) return "";
        return text;
    };
    // The PC's own addresses and every gateway the cameras will be given are marked taken, so
    // PlanAddresses skips them when counting up.
    std::vector<in_addr> taken = LocalAddresses();
    for (const Camera &cam : cameras) {
        in_addr gw{};
        if (ParseIpv4(gatewayFor(cam), &gw)) taken.push_back(gw);
    }
    std::vector<in_addr> plan;
    // The plan holds one address per camera, matched to the cameras by index. If the range runs
    // out of free addresses, the command exits with the usage status before any camera is changed.
    if (!PlanAddresses(first, netmask, cameras.size(), taken, &plan, &error)) return Fail(kExitUsage, error);

    const std::string mask = AddressText(netmask);
    if (args.Has("--temporary") && args.Has("--permanent")) return Fail(kExitUsage, "give --temporary or --permanent, not both");
    // The settings are permanent unless --temporary is given; the permanent flag decides both the
    // request header and the check of the reply below.
    const bool permanent = !args.Has("--temporary");
    std::printf("%-20s %-17s %-15s    %-15s %-15s %s\n", "SERIAL", "MAC", "OLD ADDRESS", "NEW ADDRESS", "GATEWAY",
                "RESULT");
    int status = kExitOk;
    // Cameras are handled one after another. Once a stop is requested, no further camera is asked
    // and the loop ends early.
    for (size_t i = 0; i < cameras.size() && !StopRequested(); ++i) {
        const Camera &cam = cameras[i];
        // The planned address is computed for every row, dry run included, so the table always
        // shows it.
        const std::string want = AddressText(plan[i]), gw = gatewayFor(cam);
        std::string result;
        // Without a wired MAC, the broadcast request has nothing to name the camera by, so the
        // camera is reported as failed and is not asked.
        if (cam.mac.empty()) {
            result = "failed: it reports no wired MAC";
            status = kExitFailed;
        } else if (args.Has("--dry-run")) {
            result = "planned";
        } else {
            // The target is named by the camera's wired MAC, the same MAC that the request's
            // Data/Mac carries.
            const Target target = TargetOf(cam, ParseCameraName(cam.mac));
            JsonPtr env = NewObject();
            SetText(env.get(), "Header/Uri", "/Update/NetConfig");
            SetText(env.get(), "Header/Method", "put");
            // The Permanent header is present only for a permanent change; when it is left out,
            // the camera's change lasts until restart.
            if (permanent) SetText(env.get(), "Header/Permanent", "1");
            SetText(env.get(), "Data/Mac", cam.mac);
            SetText(env.get(), "Data/Ipv4", want);
            SetText(env.get(), "Data/Netmask", mask);
            // When the lambda found no gateway, the Gateway field is left out of the request
            // entirely rather than sent empty.
            if (!gw.empty()) SetText(env.get(), "Data/Gateway", gw);
            Reply reply;
            const std::string mac = cam.mac;
            // The broadcast reaches every camera, and cameras fresh from the factory share one
            // address. So a reply counts as this camera's only when its Data/Mac matches the wired
            // MAC.
            auto mine = [&mac](const Reply &r) {
                std::optional<std::string> replyMac = TextAt(r.Data(), "Mac");
                return replyMac && SameMac(*replyMac, mac);
            };
            // When no matching reply arrives in time, the row says "no answer". The status becomes
            // no-answer only if nothing worse has been recorded.
            if (AskCamera(target, env.get(), timeoutS, mine, &reply) != kExitOk) {
                result = "no answer";
                if (status == kExitOk) status = kExitNoAnswer;
            } else if (IsAuthRefusal(reply)) {
                result = "refused: " + AuthAdvice(reply);
                status = kExitFailed;
            } else if (reply.Code().value_or(-1) != 0) {
                result = "refused (code " + std::to_string(reply.Code().value_or(-1)) + ")";
                status = kExitFailed;
            } else if (TextAt(reply.Data(), "Ipv4").value_or("") != want) {
                result = "failed: it reports " + Cell(TextAt(reply.Data(), "Ipv4").value_or(""));
                status = kExitFailed;
            } else if (permanent && IntAt(reply.Data(), "Temporary").value_or(0) != 0) {
                result = "done, but only until restart: it could not make the address permanent";
                status = kExitFailed;
            } else {
                result = permanent ? "done (permanent)" : "done (until restart)";
            }
        }
        std::printf("%-20s %-17s %-15s -> %-15s %-15s %s\n", Cell(cam.serial).c_str(), Cell(cam.mac).c_str(),
                    Cell(cam.ip).c_str(), want.c_str(), Cell(gw).c_str(), result.c_str());
        // Each row is flushed as soon as it is written, so progress shows even when the output
        // goes to a pipe or file.
        std::fflush(stdout);
    }
    // A stop request yields the cancelled status even when every camera had already been handled.
    if (StopRequested()) return Fail(kExitCancelled, "stopped");
    return status;
}

}  // namespace

// Registers the spec together with Run; commands.h declares this object for the rest of the tool.
const Command kAssignIpsCommand{&kSpec, Run};

}  // namespace tidectl
