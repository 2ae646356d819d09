/*
 * Finds and talks to one camera by serial number or MAC. ResolveTarget discovers the camera and
 * turns the match into a Target with TargetOf, which picks the interface and source address to
 * reach it and the signing state. AskCamera broadcasts a change on those interfaces through
 * SendChange and waits for a reply that belongs to the target. Report prints that reply and turns
 * it into an exit status.
 */
#include "tidectl/cameras/camera_request.h"

#include <arpa/inet.h>

#include <cstdio>

#include "tidectl/cameras/interfaces.h"
#include "tidectl/stop.h"

namespace tidectl {

Target TargetOf(const Camera &cam, const CameraName &name) {
    Target target;
    target.name = name;
    target.serial = cam.serial;
    // A MAC name is kept as typed; otherwise the discovered MAC is used.
    target.mac = name.isMac ? name.text : cam.mac;
    target.ip = cam.ip;
    target.version = cam.version;
    target.upgrade = cam.upgrade;
    // Named by its wireless MAC: the request must arrive on the
    // wireless interface, which answers from its own address.
    const Camera::Path *path = nullptr;
    std::optional<std::string> wifiMac = TextAt(cam.record.get(), "Wifi/Mac");
    // Only a name matching the wireless MAC uses the wireless address's path. Failing that, the
    // path to the camera's IP is used, and then the first path.
    if (name.isMac && wifiMac && SameMac(name.text, *wifiMac))
        path = cam.PathTo(TextAt(cam.record.get(), "Wifi/Ipv4").value_or(""));
    if (!path) path = cam.PathTo(cam.ip);
    if (!path) path = &cam.paths.front();
    target.iface = path->iface;
    target.ifindex = path->ifindex;
    target.from = path->from;
    // The signing state depends on the record, the serial and the PC address the request leaves
    // from.
    target.sign = SignStateOf(cam.record.get(), cam.serial, AddressText(path->from));
    return target;
}

int ResolveTarget(const std::string &name, const std::string &iface, Target *target) {
    target->name = ParseCameraName(name);
    target->iface = iface;
    if (target->name.isMac) target->mac = name;
    else target->serial = name;
    // Discovery first even when the name is all a request needs: a camera
    // on two of the PC's LANs would otherwise get the request twice, and
    // apply it twice.

    std::vector<Camera> cameras;
    std::string error;
    DiscoverOptions options;
    options.iface = iface;
    // Only serial names filter discovery. MAC names are matched afterwards by Matches.
    if (!target->name.isMac) options.serial = name;
    if (!Discover(options, &cameras, &error)) return Fail(kExitNoAnswer, error);
    for (const Camera &cam : cameras) {
        if (!Matches(cam, target->name)) continue;
        *target = TargetOf(cam, target->name);
        return kExitOk;
    }
    // A serial number that got no answer is tried once more with the capabilities URI. A camera
    // found this way is marked servicesStopped, and its IP is the address its reply came from.
    if (!target->name.isMac && !StopRequested()) {
        options.uri = kCapabilitiesUri;
        if (Discover(options, &cameras, &error)) {
            for (const Camera &cam : cameras) {
                if (!Matches(cam, target->name)) continue;
                *target = TargetOf(cam, target->name);
                target->ip = AddressText(cam.from);
                target->servicesStopped = true;
                // Its capabilities say whether its changes must be signed.
                target->sign.required = IntAt(cam.record.get(), "AdminKeysRequired").value_or(0) != 0;
                return kExitOk;
            }
        }
    }
    // A stop request reports cancellation rather than no answer.
    if (StopRequested()) return kExitCancelled;
    return Fail(kExitNoAnswer, "no camera with " + std::string(target->name.isMac ? "MAC " : "serial number ") +
                                   name + " answered discovery" + (iface.empty() ? "" : " on " + iface) +
                                   "; check that it is powered and on this LAN (tidectl discover lists "
                                   "the cameras that answer)");
}

int AskCamera(const Target &target, CommonJson *envelope, double timeoutS,
              const std::function<bool(const Reply &)> &isMine, Reply *reply) {
    std::vector<Interface> ifaces;
    std::string error;
    if (!BroadcastInterfaces(target.iface, &ifaces, &error)) return Fail(kExitNoAnswer, error);
    // A target that knows its interface index is asked only there, and fails if that interface is
    // no longer listed.
    if (target.ifindex > 0) {
        std::erase_if(ifaces, [&](const Interface &i) { return i.index != target.ifindex; });
        if (ifaces.empty()) return Fail(kExitNoAnswer, "interface " + target.iface + " went down");
    }
    UdpClient udp;
    if (!udp.Open("", &error)) return Fail(kExitNoAnswer, error);
    // A refusal of the signature names the camera by its serial number.
    auto mine = [&](const Reply &r) {
        // Refusals are accepted only when the target's serial is known and the refusal names it.
        return isMine(r) || (IsAuthRefusal(r) && !target.serial.empty() &&
                             TextAt(r.Data(), "SerialNumber").value_or("") == target.serial);
    };
    // Shared with send, which sets cancelled when a stop cuts the wait short.
    int status = kExitNoAnswer;
    auto send = [&](CommonJson *env) -> std::optional<Reply> {
        in_addr all{};
        all.s_addr = htonl(INADDR_BROADCAST);
        const std::string datagram = BuildFrame(FramedPayload(env), 0);
        bool sent = false;
        // Send is called before "|| sent", so every interface is tried even after one succeeds.
        // The datagram counts as sent if any one send worked.
        for (const Interface &i : ifaces) sent = udp.Send(Endpoint(all, kAgentPort), datagram, i.index, &error) || sent;
        if (!sent) return std::nullopt;
        // For example, a timeout of 2.5 s gives a deadline 2500 ms ahead.
        const int64_t deadline = NowMs() + static_cast<int64_t>(timeoutS * 1000);
        Collector collector(udp);
        std::vector<Reply> replies;
        while (NowMs() < deadline && !StopRequested()) {
            replies.clear();
            collector.Until(deadline, 1, &replies);
            for (Reply &r : replies)
                if (mine(r)) return std::move(r);
        }
        if (StopRequested()) {
            status = kExitCancelled;
            error = "stopped";
        } else {
            error = "camera " + target.name.text + " did not answer within " +
                    std::to_string(static_cast<int>(timeoutS)) +
                    " s; it may be busy upgrading, or on a LAN this PC does not reach (try --iface)";
        }
        return std::nullopt;
    };
    // A copy, so SendChange can update the signing state without changing the target.
    SignState sign = target.sign;
    std::optional<Reply> got = SendChange(envelope, &sign, send, &error);
    if (!got) {
        // No key to sign with: nothing was sent. The error already says
        // which camera wants one, and is kept.
        std::string keyError;
        // A required key that cannot be had turns the exit status into a usage error.
        if (sign.required && !RequestKey(&keyError)) status = kExitUsage;
        return Fail(status, error);
    }
    *reply = std::move(*got);
    return kExitOk;
}

int Report(const Args &args, const Reply &reply, const std::string &okLine, const std::string &what) {
    // A reply without a code counts as -1 and is reported as refused.
    const int code = reply.Code().value_or(-1);
    // With --json the whole body is printed whatever the code. Without it, the ok line is printed
    // only on code 0.
    if (args.Has("--json")) {
        std::printf("%s\n", PrintJson(reply.body.get(), true).c_str());
    } else if (code == 0) {
        std::printf("%s\n", okLine.c_str());
    }
    // An authentication refusal is checked first, so it gets advice instead of a bare code.
    if (IsAuthRefusal(reply)) return Fail(kExitFailed, "the camera refused " + what + ": " + AuthAdvice(reply));
    if (code != 0)
        return Fail(kExitFailed, "the camera refused " + what + " (code " + std::to_string(code) + ")");
    return kExitOk;
}

}  // namespace tidectl
