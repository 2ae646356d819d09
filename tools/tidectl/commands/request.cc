// tidectl request: one envelope to one address or as a broadcast, every
// reply printed as JSON. The system tests and people debugging the wire
// use it; the other commands are built on the same code.
#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <iostream>
#include <iterator>

#include "tidectl/cameras/request_sign.h"
#include "tidectl/cameras/wire.h"
#include "tidectl/commands/commands.h"

namespace tidectl {

namespace {

// Address used when neither --host nor --broadcast is given.
constexpr const char *kDefaultHost = "192.0.2.10";
constexpr double kDefaultTimeoutS = 3.0;

// The exit status text matches Run's returns: kExitOk with at least one reply, kExitFailed with
// none, kExitNoAnswer when opening, sending or the TCP exchange reports an error, and kExitUsage
// for command line, envelope and signing errors.
const CommandSpec kSpec{
    "request",
    "[options] [ENVELOPE | -]",
    "Send one request envelope and print the replies as JSON.",
    "The envelope is {\"Header\":{\"Uri\":...,\"Method\":...},\"Data\":...}; every reply\n"
    "is printed in one JSON array.\n"
    "Each reply names its sender (\"from\", address:port), its framing, the frame\n"
    "header (framed) or status and headers (HTTP), and its body; UDP replies also\n"
    "name the address they were sent to (\"to\": ours, or 255.255.255.255 for a\n"
    "broadcast reply) and the interface they arrived on (\"iface\"). Pieces of a\n"
    "long framed reply are put back together (\"fragments\").\n"
    "\n"
    "examples:\n"
    "  tidectl request --uri /Update/Discovery\n"
    "  tidectl request --broadcast --iface eth1 '{\"Header\":{\"Uri\":\"/Update/Discovery\",\"Method\":\"get\"}}'\n"
    "  tidectl request --udp --http --host 192.0.2.10 --uri /Update\n"
    "  tidectl request --uri /Update/PrepareUpdate --method put --sign A31C24120042 --nonce N --key admin.key\n"
    "\n"
    "exit status: 0 with at least one reply, 1 with none, 3 when the connection\n"
    "failed, 2 for a wrong command line or envelope.",
    {
        {"--uri", "PATH", "build the envelope from this resource path"},
        {"--method", "M", "method with --uri (default GET)"},
        {"--data", "JSON", "the envelope's Data with --uri"},
        {"--host", "ADDR", "the camera's address (default 192.0.2.10)"},
        {"--port", "N", "port (default 10008)"},
        {"--tcp", nullptr, "over TCP (the default)"},
        {"--udp", nullptr, "over UDP"},
        {"--framed", nullptr, "framed JSON (the default)"},
        {"--http", nullptr, "HTTP/1.1"},
        {"--broadcast", nullptr, "UDP to 255.255.255.255 (implies --udp)"},
        {"--iface", "IF", "send and receive on this interface only"},
        {"--out-iface", "IF", "UDP: send out of IF but hear every interface"},
        {"--timeout", "S", "seconds to wait (UDP: to collect replies; default 3)"},
        {"--count", "N", "UDP: stop after N replies"},
        {"--seq", "N", "framed: the sequence number"},
        {"--fragment", "BYTES", "UDP framed: send the payload in pieces of BYTES"},
        {"--header", "NAME:VALUE", "HTTP: one more header line (repeatable)"},
        {"--pretty", nullptr, "indent the output"},
        {"--sign", "SERIAL", "sign for the camera of this serial number (with --nonce)"},
        {"--nonce", "N", "the camera's nonce to sign with"},
        TIDECTL_KEY_OPTION,
        {"--print", nullptr, "print the envelope (signed, with --sign) instead of sending it"},
    }};

// Builds the envelope from --uri or from the one positional argument, optionally signs it, then
// prints it (--print) or sends it over UDP or TCP, and prints every reply in one JSON array.
int Run(const Args &args) {
    JsonPtr env;
    std::string error;
    // --uri wins: when it is given, any positional envelope is ignored.
    if (std::optional<std::string> uri = args.Get("--uri")) {
        env = NewObject();
        SetText(env.get(), "Header/Uri", *uri);
        SetText(env.get(), "Header/Method", args.Get("--method", "GET"));
        if (std::optional<std::string> data = args.Get("--data")) {
            // --data must parse as JSON on its own; the parsed tree becomes the envelope's Data
            // node.
            JsonPtr parsed = ParseJson(*data, &error);
            if (!parsed) return Fail(kExitUsage, "--data is " + error);
            SetNode(env.get(), "Data", std::move(parsed));
        }
    } else if (args.Positional().size() == 1) {
        std::string text = args.Positional()[0];
        // "-" reads all of standard input up to end of file as the envelope text.
        if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        env = ParseJson(text, &error);
        if (!env) return Fail(kExitUsage, "the envelope is " + error);
    } else {
        return Fail(kExitUsage, "give one envelope or --uri (see tidectl request --help)");
    }

    const bool broadcast = args.Has("--broadcast");
    // A broadcast is always UDP; TCP is simply whatever is not UDP, so --tcp and --framed only
    // restate the defaults.
    const bool udp = broadcast || args.Has("--udp");
    const Framing framing = args.Has("--http") ? Framing::kHttp : Framing::kFramed;
    // Every number is parsed as a double and narrowed where it is used (port and seq to uint16_t,
    // count and fragment to int).
    double timeoutS = 0, port = 0, count = 0, seq = 0, fragment = 0;
    // The chain stops at the first option that does not parse, and error then holds that option's
    // message.
    if (!args.Number("--timeout", kDefaultTimeoutS, &timeoutS, &error) ||
        !args.Number("--port", kAgentPort, &port, &error) || !args.Number("--count", 0, &count, &error) ||
        !args.Number("--seq", 0, &seq, &error) || !args.Number("--fragment", 0, &fragment, &error))
        return Fail(kExitUsage, error);
    // --broadcast overrides --host, so the signed host and the HTTP Host are the broadcast address
    // too.
    const std::string host = broadcast ? "255.255.255.255" : args.Get("--host", kDefaultHost);
    in_addr addr{};
    if (!ParseIpv4(host, &addr)) return Fail(kExitUsage, "--host wants an IPv4 address, not '" + host + "'");
    const sockaddr_in dest = Endpoint(addr, static_cast<uint16_t>(port));
    if (std::optional<std::string> serial = args.Get("--sign")) {
        const SecretKey *key = RequestKey(&error);
        if (!key) return Fail(kExitUsage, error);
        const std::string signedHost = host + ":" + std::to_string(static_cast<int>(port));
        // Signing happens before --print so the printed envelope is the signed one; a missing
        // --nonce passes an empty nonce.
        if (!SignRequest(env.get(), *key, *serial, args.Get("--nonce", ""), signedHost, &error))
            return Fail(kExitUsage, error);
    }
    // --print returns before any socket is opened.
    if (args.Has("--print")) {
        std::printf("%s\n", PrintJson(env.get(), args.Has("--pretty")).c_str());
        return kExitOk;
    }
    const std::string iface = args.Get("--iface", "");
    // Truncates to whole milliseconds: 2.5 s gives 2500, 0.0004 s gives 0.
    const int timeoutMs = static_cast<int>(timeoutS * 1000);

    std::vector<Reply> replies;
    if (udp) {
        UdpClient client;
        // A failure to open the socket counts as a connection failure (exit 3), not a usage error.
        if (!client.Open(iface, &error)) return Fail(kExitNoAnswer, error);
        int ifindex = 0;
        if (std::optional<std::string> out = args.Get("--out-iface")) {
            // if_nametoindex returns 0 for an unknown name; without --out-iface ifindex stays 0
            // when passed to Send.
            ifindex = static_cast<int>(if_nametoindex(out->c_str()));
            if (ifindex == 0) return Fail(kExitUsage, "no interface " + *out);
        }
        std::vector<std::string> datagrams;
        if (framing == Framing::kHttp) {
            // HttpRequest gives an empty string when the envelope cannot be written as an HTTP
            // request.
            datagrams.push_back(HttpRequest(env.get(), host, args.All("--header")));
            if (datagrams.back().empty()) return Fail(kExitUsage, "the envelope cannot be an HTTP request");
        } else {
            // With --fragment the payload may come back as several datagrams, each sent in order
            // below.
            datagrams = FramedDatagrams(env.get(), static_cast<uint16_t>(seq), static_cast<int>(fragment));
        }
        // The first failed send aborts the command before any reply is collected.
        for (const std::string &d : datagrams)
            if (!client.Send(dest, d, ifindex, &error)) return Fail(kExitNoAnswer, error);
        Collector collector(client);
        // Collects until the deadline or until --count replies, appending into replies; Finish is
        // then called on the same vector.
        collector.Until(NowMs() + timeoutMs, static_cast<int>(count), &replies);
        collector.Finish(&replies);
    } else {
        std::string request;
        if (framing == Framing::kHttp) {
            request = HttpRequest(env.get(), host, args.All("--header"));
            if (request.empty()) return Fail(kExitUsage, "the envelope cannot be an HTTP request");
        } else {
            request = BuildFrame(FramedPayload(env.get()), static_cast<uint16_t>(seq));
        }
        // TCP is one request and at most one reply.
        std::optional<Reply> reply = TcpExchange(dest, iface, framing, request, timeoutMs, &error);
        // No reply with an empty error is not a failure here: the command prints "[]" and exits
        // with kExitFailed.
        if (!reply && !error.empty()) return Fail(kExitNoAnswer, error);
        if (reply) replies.push_back(std::move(*reply));
    }
    // The array is printed even when empty, so the output is always valid JSON.
    JsonPtr out = NewArray();
    for (const Reply &r : replies) Append(out.get(), ReplyToJson(r));
    std::printf("%s\n", PrintJson(out.get(), args.Has("--pretty")).c_str());
    return replies.empty() ? kExitFailed : kExitOk;
}

}  // namespace

// Binds the spec to Run so the command table can dispatch "request".
const Command kRequestCommand{&kSpec, Run};

}  // namespace tidectl
