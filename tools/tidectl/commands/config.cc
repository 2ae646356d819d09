// The configuration commands: network settings, MAC address, customer
// serial number, ONVIF discovery switch and packet filter of one camera.
#include <cstdio>

#include "tidectl/cameras/camera_request.h"
#include "tidectl/cameras/interfaces.h"
#include "tidectl/cameras/netconfig_result.h"
#include "tidectl/commands/commands.h"

namespace tidectl {

namespace {

// Every request object starts with Header/Uri and Header/Method. Callers then add their Data
// fields and any extra header.
JsonPtr Envelope(const char *uri, const char *method) {
    JsonPtr env = NewObject();
    SetText(env.get(), "Header/Uri", uri);
    SetText(env.get(), "Header/Method", method);
    return env;
}

// On a bad --timeout, Fail has already printed the message, so a caller needs only to return
// kExitUsage when this returns false.
bool Timeout(const Args &args, double *timeoutS) {
    std::string error;
    if (args.Number("--timeout", kCameraRequestTimeoutS, timeoutS, &error)) return true;
    Fail(kExitUsage, error);
    return false;
}

// A reply that names the camera by its serial number.
auto FromSerial(const std::string &serial) {
    // The serial is captured by value, so the matcher stays valid after its argument is gone. A
    // reply without SerialNumber compares as nullopt and never matches. A reply whose SerialNumber
    // is "" does match an empty serial.
    return [serial](const Reply &r) { return TextAt(r.Data(), "SerialNumber") == serial; };
}

// Callers write `if (int rc = NeedPositional(...)) return rc`, so this relies on kExitOk being
// zero, which the help's "0 done" also states.
int NeedPositional(const Args &args, size_t count, const char *command) {
    if (args.Positional().size() == count) return kExitOk;
    return Fail(kExitUsage, std::string("wrong number of arguments (see tidectl ") + command + " --help)");
}

// --- netconfig ---------------------------------------------------------

const CommandSpec kNetconfigSpec{
    "netconfig",
    "CAMERA --ip ADDR --netmask MASK [--gateway GW] [--permanent] [options]",
    "Give a camera (named by serial number or MAC) a new IPv4 address.",
    "The camera is found by discovery; the request then goes out by broadcast on\n"
    "the interface it answered on, so a camera on another subnet is reached. The\n"
    "camera matches it against the MAC of the interface that received it.\n"
    "Without --permanent the change lasts until the camera restarts. The camera\n"
    "answers with the settings its wired interface now has; when they are not\n"
    "the ones asked for, the change did not happen and the command fails.\n"
    "\n"
    "exit status: 0 done, 1 refused or not applied, 2 wrong command line, 3 no\n"
    "answer.",
    {{"--ip", "ADDR", "the new address"},
     {"--netmask", "MASK", "the new netmask"},
     {"--gateway", "GW", "the new default gateway"},
     {"--permanent", nullptr, "keep the settings across restarts (wired interface)"},
     TIDECTL_CAMERA_OPTIONS}};

// Checks the options, finds the camera by discovery, and sends NetConfig naming the camera by its
// MAC. It then checks the reported eth0 settings against the request, because code 0 alone does
// not prove the change was made.
int RunNetconfig(const Args &args) {
    if (int rc = NeedPositional(args, 1, "netconfig")) return rc;
    double timeoutS = 0;
    if (!Timeout(args, &timeoutS)) return kExitUsage;
    in_addr probe{};
    // Every given address is checked before anything goes on the network. The parsed value in
    // probe is thrown away, and the option text itself is sent.
    for (const char *name : {"--ip", "--netmask", "--gateway"}) {
        std::optional<std::string> value = args.Get(name);
        if (value && !ParseIpv4(*value, &probe))
            return Fail(kExitUsage, std::string(name) + " wants a dotted IPv4 address, not '" + *value + "'");
    }
    // --ip and --netmask go together, while --gateway may be changed alone.
    if (args.Has("--ip") != args.Has("--netmask")) return Fail(kExitUsage, "give --ip and --netmask together");
    if (!args.Has("--ip") && !args.Has("--gateway")) return Fail(kExitUsage, "nothing to change: give --ip and --netmask, or --gateway");
    Target target;
    // ResolveTarget discovers the camera and fills target; its nonzero status is returned
    // unchanged.
    if (int rc = ResolveTarget(args.Positional()[0], args.Get("--iface", ""), &target)) return rc;
    JsonPtr env = Envelope("/Update/NetConfig", "put");
    if (args.Has("--permanent")) SetText(env.get(), "Header/Permanent", "1");
    // The camera compares Data/Mac with the interface that received the request, so the target's
    // MAC decides which interface changes.
    SetText(env.get(), "Data/Mac", target.mac);
    if (auto ip = args.Get("--ip")) SetText(env.get(), "Data/Ipv4", *ip);
    if (auto mask = args.Get("--netmask")) SetText(env.get(), "Data/Netmask", *mask);
    if (auto gw = args.Get("--gateway")) SetText(env.get(), "Data/Gateway", *gw);
    Reply reply;
    // The camera's reply carries its wired MAC, or its serial number.
    const std::string mac = target.mac, serial = target.serial;
    // A reply matches on its MAC or its serial. The serial is tested only when the target has one,
    // so an empty serial never matches a reply whose SerialNumber is also empty.
    auto mine = [&](const Reply &r) {
        std::optional<std::string> replyMac = TextAt(r.Data(), "Mac");
        std::optional<std::string> replySerial = TextAt(r.Data(), "SerialNumber");
        return (replyMac && SameMac(*replyMac, mac)) || (!serial.empty() && replySerial == serial);
    };
    if (int rc = AskCamera(target, env.get(), timeoutS, mine, &reply)) return rc;
    CommonJson *d = reply.Data();
    // Absent or empty fields print as "-" in the summary line.
    auto shown = [d](const char *key) {
        std::string text = TextAt(d, key).value_or("");
        return text.empty() ? std::string("-") : text;
    };
    // The reply's serial names the camera. Without one, the name the user typed is used.
    const std::string who = TextAt(d, "SerialNumber").value_or(target.name.text);
    const std::string now = "eth0 " + shown("Ipv4") + " netmask " + shown("Netmask") + " gateway " + shown("Gateway");
    // Code 0 says only that the camera took the request: what it reports
    // of eth0 says whether the settings took there, where a permanent
    // change and one asked through the wired MAC are made. (A temporary
    // change through the wireless MAC is made on wlan0, which the reply
    // does not show.)
    const bool wired = SameMac(TextAt(d, "Mac").value_or(""), target.mac);
    const std::string difference =
        wired || args.Has("--permanent")
            ? NetconfigDifference({args.Get("--ip"), args.Get("--netmask"), args.Get("--gateway")}, d)
            : "";
    // Only replies with code 0 are judged against the request here; a nonzero code goes on to
    // Report.
    if (reply.Code().value_or(-1) == 0 && !difference.empty()) {
        // With --json, the whole reply is printed before the failure message, so a script can see
        // what the camera reported.
        if (args.Has("--json")) std::printf("%s\n", PrintJson(reply.body.get(), true).c_str());
        return Fail(kExitFailed,
                    who + ": not applied: the camera answered, but reports " + now + " (" + difference + ")" +
                        (args.Has("--permanent") ? "; a permanent change is made by the camera's core service, for "
                                                   "its wired interface only"
                                                 : ""));
    }
    // The camera says when its change lasts only until it restarts, also
    // when a permanent one could not be made; an older camera does not,
    // and then the request decides.
    const bool temporary = IntAt(d, "Temporary").value_or(args.Has("--permanent") ? 0 : 1) != 0;
    std::string line = who + ": " + now +
                       (!temporary ? " (permanent)"
                                   : std::string(" (temporary: lasts only until the camera restarts, an upgrade's "
                                                 "reboot included") +
                                         (args.Has("--permanent") ? "; the permanent change was not made" : "; add --permanent to keep it") +
                                         ")");
    // Report receives the reply, the success line and the phrase naming what was set.
    return Report(args, reply, line, "the network settings");
}

// --- setmac -------------------------------------------------------------

const CommandSpec kSetmacSpec{
    "setmac",
    "CAMERA NEW_MAC [--eth IF] [options]",
    "Give a camera's network interface a new MAC address.",
    "The camera asks its core service for the change; the new address is used\n"
    "after the camera restarts.\n"
    "\n"
    "exit status: 0 done, 1 refused, 2 wrong command line, 3 no answer.",
    {{"--eth", "IF", "the camera's interface (default eth0)"}, TIDECTL_CAMERA_OPTIONS}};

// Checks that NEW_MAC has MAC form before any discovery. The request names the camera by serial,
// and the reply is matched by that serial.
int RunSetmac(const Args &args) {
    if (int rc = NeedPositional(args, 2, "setmac")) return rc;
    double timeoutS = 0;
    if (!Timeout(args, &timeoutS)) return kExitUsage;
    const std::string newMac = args.Positional()[1];
    if (!ParseCameraName(newMac).isMac) return Fail(kExitUsage, "'" + newMac + "' is not a MAC address (aa:bb:cc:dd:ee:ff)");
    Target target;
    if (int rc = ResolveTarget(args.Positional()[0], args.Get("--iface", ""), &target)) return rc;
    JsonPtr env = Envelope("/Update/SetMac", "put");
    // The same "eth0" default goes into both the request and the success line, so the two agree.
    SetText(env.get(), "Data/EthName", args.Get("--eth", "eth0"));
    SetText(env.get(), "Data/MacAddr", newMac);
    SetText(env.get(), "Data/SerialNumber", target.serial);
    Reply reply;
    if (int rc = AskCamera(target, env.get(), timeoutS, FromSerial(target.serial), &reply)) return rc;
    return Report(args, reply, target.serial + ": " + args.Get("--eth", "eth0") + " MAC set to " + newMac,
                  "the MAC address");
}

// --- customer-sn --------------------------------------------------------

const CommandSpec kCustomerSnSpec{
    "customer-sn",
    "CAMERA TEXT [options]",
    "Set a camera's customer serial number.",
    "exit status: 0 done, 1 refused, 2 wrong command line, 3 no answer.",
    {TIDECTL_CAMERA_OPTIONS}};

// The success line shows the customer serial number the camera reports back, falling back to the
// text that was sent.
int RunCustomerSn(const Args &args) {
    if (int rc = NeedPositional(args, 2, "customer-sn")) return rc;
    double timeoutS = 0;
    if (!Timeout(args, &timeoutS)) return kExitUsage;
    Target target;
    if (int rc = ResolveTarget(args.Positional()[0], args.Get("--iface", ""), &target)) return rc;
    JsonPtr env = Envelope("/Update/SetCustomerSN", "put");
    SetText(env.get(), "Data/CustomerSN", args.Positional()[1]);
    SetText(env.get(), "Data/SerialNumber", target.serial);
    Reply reply;
    if (int rc = AskCamera(target, env.get(), timeoutS, FromSerial(target.serial), &reply)) return rc;
    return Report(args, reply,
                  target.serial + ": customer serial number " + TextAt(reply.Data(), "CustomerSN").value_or(args.Positional()[1]),
                  "the customer serial number");
}

// --- onvif-discovery ----------------------------------------------------

const CommandSpec kOnvifSpec{
    "onvif-discovery",
    "CAMERA on|off [options]",
    "Switch a camera's answers to ONVIF discovery on or off.",
    "exit status: 0 done, 1 refused, 2 wrong command line, 3 no answer.",
    {TIDECTL_CAMERA_OPTIONS}};

// Only "on" and "off" are accepted. They go to the camera as the integers 1 and 0.
int RunOnvif(const Args &args) {
    if (int rc = NeedPositional(args, 2, "onvif-discovery")) return rc;
    double timeoutS = 0;
    if (!Timeout(args, &timeoutS)) return kExitUsage;
    const std::string state = args.Positional()[1];
    if (state != "on" && state != "off") return Fail(kExitUsage, "say 'on' or 'off', not '" + state + "'");
    Target target;
    if (int rc = ResolveTarget(args.Positional()[0], args.Get("--iface", ""), &target)) return rc;
    JsonPtr env = Envelope("/Update/SetOnvifDiscovery", "put");
    SetText(env.get(), "Data/SerialNumber", target.serial);
    SetInt(env.get(), "Data/OnvifDiscoveryStatus", state == "on" ? 1 : 0);
    Reply reply;
    if (int rc = AskCamera(target, env.get(), timeoutS, FromSerial(target.serial), &reply)) return rc;
    return Report(args, reply, target.serial + ": ONVIF discovery answers " + state, "the ONVIF switch");
}

// --- clear-iptable ------------------------------------------------------

const CommandSpec kClearIptableSpec{
    "clear-iptable",
    "CAMERA [options]",
    "Clear a camera's packet filter.",
    "Accepted only in the first three minutes after the camera's agent started.\n"
    "The camera answers this one to the sender only, with its result code.\n"
    "\n"
    "exit status: 0 done, 1 refused, 2 wrong command line, 3 no answer.",
    {TIDECTL_CAMERA_OPTIONS}};

int RunClearIptable(const Args &args) {
    if (int rc = NeedPositional(args, 1, "clear-iptable")) return rc;
    double timeoutS = 0;
    if (!Timeout(args, &timeoutS)) return kExitUsage;
    // The reply carries no serial number, and every camera not named
    // answers too (with -1): the address the camera's discovery reply came
    // from tells its reply apart.
    Target target;
    if (int rc = ResolveTarget(args.Positional()[0], args.Get("--iface", ""), &target)) return rc;
    // The source address of the camera's discovery answer is kept, and the reply is matched
    // against it.
    const in_addr known = target.from;
    // Unlike the other requests here, this one uses method "post".
    JsonPtr env = Envelope("/Update/ClearIpTable", "post");
    SetText(env.get(), "Data/SerialNumber", target.serial);
    Reply reply;
    // The reply must come from the remembered address and must carry a Code. A packet from that
    // address without a code is not taken as the answer.
    auto mine = [&](const Reply &r) { return r.from.sin_addr.s_addr == known.s_addr && r.Code().has_value(); };
    if (int rc = AskCamera(target, env.get(), timeoutS, mine, &reply)) return rc;
    return Report(args, reply, target.serial + ": packet filter cleared", "to clear its packet filter");
}

}  // namespace

// Each command pairs its spec with its run function; commands.h declares these objects.
const Command kNetconfigCommand{&kNetconfigSpec, RunNetconfig};
const Command kSetmacCommand{&kSetmacSpec, RunSetmac};
const Command kCustomerSnCommand{&kCustomerSnSpec, RunCustomerSn};
const Command kOnvifDiscoveryCommand{&kOnvifSpec, RunOnvif};
const Command kClearIptableCommand{&kClearIptableSpec, RunClearIptable};

}  // namespace tidectl
