// The agent's two framings as a client speaks them: framed JSON (with
// pieces for long datagrams) and HTTP, over UDP datagrams and TCP.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tidectl/fd.h"
#include "tidectl/json_doc.h"
#include "transport/frame.h"

namespace tidectl {

inline constexpr uint16_t kAgentPort = 10008;
inline constexpr int kMaxDatagram = 65535;
// A framed reply over TCP larger than this is not an agent's.
inline constexpr int kMaxTcpReply = 16 << 20;
// Receive buffer of a UDP client (bytes): the discovery replies of a LAN
// of cameras, a few datagrams each.
inline constexpr int kUdpReceiveBuffer = 4 << 20;

enum class Framing { kFramed, kHttp };

// One frame: header, extension bytes, payload.
std::string BuildFrame(std::string_view payload, uint16_t seq, std::string_view ext = {});
// The envelope as framed JSON text with its terminating zero; as datagrams,
// split into pieces of at most pieceBytes when pieceBytes > 0.
std::string FramedPayload(CommonJson *envelope);
std::vector<std::string> FramedDatagrams(CommonJson *envelope, uint16_t seq, int pieceBytes);
// The envelope as an HTTP request (Host and extra header lines added);
// empty when the envelope cannot be one.
std::string HttpRequest(CommonJson *envelope, std::string_view host,
                        const std::vector<std::string> &extraHeaders = {});

struct FrameInfo {
    uint32_t magic = 0;
    int32_t length = 0;
    uint8_t reserved = 0;
    uint8_t ext = 0;
    uint16_t seq = 0;  // without the reply flag
    bool reply = false;
    uint32_t reserved2 = 0;
};

// A reply as received: who sent it, how, and its decoded body.
struct Reply {
    sockaddr_in from{};
    std::string to;     // the address it was sent to (UDP): ours or a broadcast
    std::string iface;  // the interface it arrived on (UDP)
    Framing framing = Framing::kFramed;
    FrameInfo head;     // framed
    int fragments = 1;  // framed datagrams: pieces it came in
    bool incomplete = false;
    int status = 0;     // HTTP
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string rawBody;  // the payload text, as received
    JsonPtr body;         // parsed, or null when it is not JSON

    std::string FromText() const;  // "a.b.c.d:port"
    std::string FromAddress() const;
    // The envelope's "Data" (framed) or the HTTP body (HTTP).
    CommonJson *Data() const;
    std::optional<int> Code() const;
};

// The reply as the JSON the request command prints.
JsonPtr ReplyToJson(const Reply &reply);

// Puts framed pieces back together, per sender and message.
class Reassembler {
public:
    // The whole message when this datagram completes one (or is one).
    std::optional<Reply> Add(Reply piece, std::string_view datagram);
    std::vector<Reply> Leftovers();

private:
    struct Pending {
        Reply first;
        uint32_t total = 0;
        uint16_t count = 0;
        std::map<uint16_t, std::string> parts;
    };
    std::map<std::tuple<uint32_t, uint16_t, uint32_t, uint16_t, uint16_t>, Pending> pending_;
};

// Decodes one datagram or TCP reply as framed (magic) or HTTP.
void DecodeBody(Reply &reply, std::string_view payload);
bool ParseHttpReply(std::string_view bytes, Reply &reply);

// A UDP socket on an ephemeral port that may broadcast and reports where
// each datagram was sent to and on which interface it arrived.
class UdpClient {
public:
    // bindIface: SO_BINDTODEVICE when not empty. Sets *error on failure.
    bool Open(const std::string &bindIface, std::string *error);
    // ifindex > 0 sends out of that interface (a broadcast goes on its LAN).
    bool Send(const sockaddr_in &to, std::string_view bytes, int ifindex, std::string *error);
    // Waits until deadlineMs (monotonic) for one datagram.
    std::optional<Reply> Receive(int64_t deadlineMs, std::string *bytes);
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// Collects every reply (pieces put together) until the deadline or until
// maxReplies have come (0: no limit); pieces still missing stay for the
// next call, and Finish hands them over as incomplete replies.
class Collector {
public:
    explicit Collector(UdpClient &udp) : udp_(udp) {}
    void Until(int64_t deadlineMs, int maxReplies, std::vector<Reply> *out);
    void Finish(std::vector<Reply> *out);

private:
    UdpClient &udp_;
    Reassembler assembler_;
    std::string bytes_;
};

// One request over TCP and its reply; *error on a connection failure.
std::optional<Reply> TcpExchange(const sockaddr_in &to, const std::string &bindIface, Framing framing,
                                 std::string_view request, int timeoutMs, std::string *error);

int64_t NowMs();
bool ParseIpv4(const std::string &text, in_addr *out);
sockaddr_in Endpoint(in_addr addr, uint16_t port);
std::string AddressText(in_addr addr);

}  // namespace tidectl
