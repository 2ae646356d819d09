#include "tidectl/cameras/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "tidectl/stop.h"

namespace tidectl {

namespace {

JsonPtr DiscoveryEnvelope(const char *uri) {
    JsonPtr env = NewObject();
    SetText(env.get(), "Header/Uri", uri);
    SetText(env.get(), "Header/Method", "get");
    return env;
}

std::string NormalMac(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

}  // namespace

CameraName ParseCameraName(const std::string &text) {
    CameraName name{text, false};
    // Six pairs of hexadecimal digits with ':' or '-' between them.
    if (text.size() == 17) {
        bool mac = true;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            mac = mac && (i % 3 == 2 ? (c == ':' || c == '-') : std::isxdigit(static_cast<unsigned char>(c)) != 0);
        }
        name.isMac = mac;
    }
    return name;
}

bool SameMac(const std::string &a, const std::string &b) {
    return !a.empty() && NormalMac(a).size() == 12 && NormalMac(a) == NormalMac(b);
}

bool Matches(const Camera &camera, const CameraName &name) {
    if (name.isMac) {
        std::optional<std::string> wifiMac = TextAt(camera.record.get(), "Wifi/Mac");
        return SameMac(name.text, camera.mac) || (wifiMac && SameMac(name.text, *wifiMac));
    }
    return !camera.serial.empty() && camera.serial == name.text;
}

void MergeReply(const Reply &reply, int ifindex, std::vector<Camera> *cameras) {
    CommonJson *data = reply.Data();
    if (!data || !TextAt(data, "SerialNumber")) return;  // not a discovery record
    Camera cam;
    cam.serial = TextAt(data, "SerialNumber").value_or("");
    cam.ip = TextAt(data, "Ipv4").value_or(reply.FromAddress());
    cam.mac = TextAt(data, "Mac").value_or("");
    cam.model = TextAt(data, "DeviceModel").value_or("");
    cam.version = TextAt(data, "Version").value_or("");
    cam.upgrade = TextAt(data, "UpgradeStatus").value_or("");
    cam.iface = reply.iface;
    cam.ifindex = ifindex;
    cam.from = reply.from.sin_addr;
    cam.record = JsonPtr(Common_Json_Duplicate(data, 1));
    const Camera::Path path{reply.iface, ifindex, reply.from.sin_addr};
    for (Camera &known : *cameras) {
        const bool same = !cam.serial.empty() ? known.serial == cam.serial
                                              : (!cam.mac.empty() ? SameMac(known.mac, cam.mac)
                                                                  : known.from.s_addr == cam.from.s_addr);
        if (!same) continue;
        // The first record stays (framed replies are merged first: they
        // carry the whole record); the new path is remembered.
        bool seen = false;
        for (const Camera::Path &p : known.paths) seen = seen || (p.ifindex == path.ifindex && p.from.s_addr == path.from.s_addr);
        if (!seen) known.paths.push_back(path);
        if (const Camera::Path *wired = known.PathTo(known.ip)) {
            known.iface = wired->iface;
            known.ifindex = wired->ifindex;
            known.from = wired->from;
        }
        return;
    }
    cam.paths.push_back(path);
    cameras->push_back(std::move(cam));
}

const Camera::Path *Camera::PathTo(const std::string &address) const {
    in_addr want{};
    if (!ParseIpv4(address, &want)) return nullptr;
    for (const Path &p : paths)
        if (p.from.s_addr == want.s_addr) return &p;
    return nullptr;
}

bool Discover(const DiscoverOptions &options, std::vector<Camera> *out, std::string *error) {
    std::vector<Interface> ifaces;
    if (!BroadcastInterfaces(options.iface, &ifaces, error)) return false;
    UdpClient udp;
    if (!udp.Open("", error)) return false;
    JsonPtr env = DiscoveryEnvelope(options.uri);
    const std::string framed = BuildFrame(FramedPayload(env.get()), 0);
    const std::string http = HttpRequest(env.get(), "255.255.255.255");
    in_addr all{};
    all.s_addr = htonl(INADDR_BROADCAST);
    const sockaddr_in dest = Endpoint(all, kAgentPort);

    Collector collector(udp);
    std::vector<Reply> replies;
    auto found = [&]() {
        if (options.serial.empty()) return false;
        for (const Reply &r : replies)
            if (TextAt(r.Data(), "SerialNumber") == options.serial) return true;
        return false;
    };
    auto answeredWired = [&]() {
        for (const Reply &r : replies) {
            if (TextAt(r.Data(), "SerialNumber") != options.serial) continue;
            const std::optional<std::string> wired = TextAt(r.Data(), "Ipv4");
            if (!wired || *wired == r.FromAddress()) return true;
        }
        return false;
    };
    for (int round = 0; round < options.rounds && !StopRequested() && !found(); ++round) {
        for (const Interface &i : ifaces) {
            std::string sendError;
            if (!udp.Send(dest, framed, i.index, &sendError) || !udp.Send(dest, http, i.index, &sendError)) {
                // One interface that cannot send leaves the others.
                if (ifaces.size() == 1) {
                    *error = sendError;
                    return false;
                }
            }
        }
        const bool last = round + 1 == options.rounds;
        const int64_t roundEnd = NowMs() + (last ? options.waitMs : kDiscoverRoundGapMs);
        if (options.serial.empty()) {
            collector.Until(roundEnd, 0, &replies);
            continue;
        }
        // One camera sought: once it has answered from its wired address,
        // the path its requests take, the rest of the round would only be
        // waited out; its other replies (to the other request) come within
        // moments. A camera heard only over another interface gets the
        // whole round, as its wired reply may yet come.
        while (!answeredWired() && !StopRequested() && NowMs() < roundEnd) collector.Until(roundEnd, 1, &replies);
        if (answeredWired()) collector.Until(std::min(roundEnd, NowMs() + kDiscoverSettleMs), 0, &replies);
    }
    if (!found()) collector.Until(NowMs(), 0, &replies);
    collector.Finish(&replies);
    MergeReplies(replies, ifaces, out);
    return true;
}

void MergeReplies(const std::vector<Reply> &replies, const std::vector<Interface> &ifaces, std::vector<Camera> *out) {
    auto indexOf = [&](const Reply &r) {
        for (const Interface &i : ifaces)
            if (i.name == r.iface) return i.index;
        return 0;
    };
    // Cameras fresh from the factory all answer from one address and
    // port, and each numbers the pieces of a reply from 0: pieces of two
    // cameras' replies cannot be told apart there, and put together they
    // make a record that is half one camera's. So where replies whole
    // (HTTP, or framed in one piece) show several cameras behind one
    // sender, its framed replies in pieces are left out; its HTTP
    // replies carry the same record.
    std::map<std::pair<std::string, uint32_t>, std::set<std::string>> serialsBySender;
    for (const Reply &r : replies) {
        if (r.framing == Framing::kFramed && r.fragments > 1) continue;
        if (auto serial = TextAt(r.Data(), "SerialNumber"))
            serialsBySender[{r.iface, r.from.sin_addr.s_addr}].insert(*serial);
    }
    auto trusted = [&](const Reply &r) {
        if (r.incomplete) return false;
        if (r.framing == Framing::kHttp || r.fragments <= 1) return true;
        auto it = serialsBySender.find({r.iface, r.from.sin_addr.s_addr});
        return it == serialsBySender.end() || it->second.size() < 2;
    };
    out->clear();
    // Framed replies first: they carry the whole record.
    for (const Reply &r : replies)
        if (r.framing == Framing::kFramed && trusted(r)) MergeReply(r, indexOf(r), out);
    for (const Reply &r : replies)
        if (r.framing == Framing::kHttp) MergeReply(r, indexOf(r), out);
    std::sort(out->begin(), out->end(), [](const Camera &a, const Camera &b) { return a.serial < b.serial; });
}

}  // namespace tidectl
