/*
 * Turns a JSON envelope into a request for a camera agent and decodes what comes back. A request
 * is either framed JSON (one frame, or numbered pieces with an extension header when long) or HTTP
 * text. UdpClient sends and receives datagrams and records, for each reply, the address it was
 * sent to and the interface it arrived on. Collector reads datagrams until a deadline: those with
 * the frame magic go through Reassembler until every piece is in, and the rest are parsed as HTTP.
 * Finish must follow the last Until to get the messages still missing pieces. TcpExchange runs one
 * connect, send and receive under a single deadline, and ReplyToJson renders any Reply.
 */
#include "tidectl/cameras/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "common/memory.h"
#include "http/http.h"
#include "tidectl/stop.h"

namespace tidectl {

namespace {

// Copies sizeof UpdateFrameHead bytes from the start of bytes with memcpy, so the input needs no
// alignment. The sequence field is split into the number proper and the reply flag; every other
// field is copied as is.
FrameInfo ReadHead(std::string_view bytes) {
    UpdateFrameHead raw{};
    std::memcpy(&raw, bytes.data(), sizeof raw);
    FrameInfo head;
    head.magic = raw.nMagic;
    head.length = raw.nLength;
    head.reserved = raw.nReserved;
    head.ext = raw.nExtLen;
    head.seq = raw.nSeq & UPDATE_FRAME_SEQ_MASK;
    head.reply = (raw.nSeq & UPDATE_FRAME_REPLY_FLAG) != 0;
    head.reserved2 = raw.nReserved2;
    return head;
}

// The payload starts after the header and the ext extension bytes. It is empty when the bytes stop
// before that point or the announced length is negative. substr clamps to what is there: with ext
// 8, if only 40 bytes follow the extension while length says 100, 40 come back, and TcpExchange
// uses that shortfall to mark a reply incomplete.
std::string_view FramePayload(std::string_view bytes, const FrameInfo &head) {
    size_t start = UPDATE_FRAME_HEAD_LEN + head.ext;
    if (bytes.size() < start || head.length < 0) return {};
    return bytes.substr(start, static_cast<size_t>(head.length));
}

// JSON text ends at the first zero byte of a framed payload.
std::string_view UpToZero(std::string_view text) {
    size_t zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

// Returns 0 once the deadline has passed, -1 on EINTR so the caller can check its stop flag, and
// otherwise whatever poll returned. The poll timeout is recomputed from the monotonic clock on
// each round, so deadlineMs stays absolute however often the loop runs.
int WaitFd(int fd, short events, int64_t deadlineMs) {
    for (;;) {
        int64_t left = deadlineMs - NowMs();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) return -1;  // a signal: the caller looks at its flags
        if (n != 0) return n;
    }
}

}  // namespace

// The monotonic clock keeps deadlines immune to wall-clock changes; the value only makes sense as
// a difference or compared with another NowMs.
int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True only when inet_pton accepts the text as a dotted IPv4 address; *out then holds it in
// network byte order.
bool ParseIpv4(const std::string &text, in_addr *out) { return inet_pton(AF_INET, text.c_str(), out) == 1; }

// The port is converted to network order here; addr must already be in network order, as inet_pton
// and the kernel produce it.
sockaddr_in Endpoint(in_addr addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(port);
    return sa;
}

// The buffer starts zeroed, so if inet_ntop fails the result is an empty string.
std::string AddressText(in_addr addr) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// The header's length field counts the payload only, not the extension; the extension length is
// stored in 8 bits, so ext must stay under 256 bytes. The reserved fields stay zero, and the frame
// is the header as laid out in memory, then ext, then payload.
std::string BuildFrame(std::string_view payload, uint16_t seq, std::string_view ext) {
    UpdateFrameHead head{};
    head.nMagic = UPDATE_FRAME_MAGIC;
    head.nLength = static_cast<int32_t>(payload.size());
    head.nExtLen = static_cast<uint8_t>(ext.size());
    head.nSeq = seq & UPDATE_FRAME_SEQ_MASK;
    std::string out(reinterpret_cast<const char *>(&head), sizeof head);
    out.append(ext);
    out.append(payload);
    return out;
}

// The trailing zero marks the end of the JSON text; DecodeBody's UpToZero relies on it when
// reading framed replies.
std::string FramedPayload(CommonJson *envelope) {
    std::string text = PrintJson(envelope);
    text.push_back('\0');
    return text;
}

// With a 2500-byte payload and pieceBytes 1000, count is 3: pieces of 1000, 1000 and 500 bytes
// with sequence numbers seq, seq+1 and seq+2. Each carries an extension with total 2500, count 3
// and its index. Reassembler::Add recovers the first sequence number by subtracting the index, so
// the numbers must stay consecutive. When pieceBytes is 0 or less, or the payload fits, there is
// one frame without an extension.
std::vector<std::string> FramedDatagrams(CommonJson *envelope, uint16_t seq, int pieceBytes) {
    std::string payload = FramedPayload(envelope);
    if (pieceBytes <= 0 || payload.size() <= static_cast<size_t>(pieceBytes)) return {BuildFrame(payload, seq)};
    const size_t piece = static_cast<size_t>(pieceBytes);
    const size_t count = (payload.size() + piece - 1) / piece;
    std::vector<std::string> out;
    for (size_t index = 0; index < count; ++index) {
        UpdateFragExt ext{1, static_cast<uint32_t>(payload.size()), static_cast<uint16_t>(count),
                          static_cast<uint16_t>(index)};
        std::string_view extBytes(reinterpret_cast<const char *>(&ext), sizeof ext);
        out.push_back(BuildFrame(std::string_view(payload).substr(index * piece, piece),
                                 static_cast<uint16_t>(seq + index), extBytes));
    }
    return out;
}

// Works on a deep copy, so the caller's envelope is unchanged. Host is added only when the
// envelope has none. An extra line "Name: value" sets Header/Name and overrides any earlier value;
// lines without a colon, or starting with one, are skipped. Returns empty when the copy or the
// JSON-to-HTTP conversion fails, and msg is freed on every path after Init.
std::string HttpRequest(CommonJson *envelope, std::string_view host, const std::vector<std::string> &extraHeaders) {
    JsonPtr copy(Common_Json_Duplicate(envelope, 1));
    if (!copy) return {};
    if (!host.empty() && !TextAt(copy.get(), "Header/Host")) SetText(copy.get(), "Header/Host", host);
    for (const std::string &line : extraHeaders) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // Strips the leading blanks after the colon; a value of blanks only becomes empty, because
        // npos erases everything.
        value.erase(0, value.find_first_not_of(' '));
        SetText(copy.get(), ("Header/" + name).c_str(), value);
    }
    CommonHttpMsg msg;
    Common_Http_Init(&msg);
    std::string out;
    if (Common_Http_Json2Http(copy.get(), &msg) == 0) {
        int length = 0;
        if (char *text = Common_Http_Http2String(&msg, &length)) out.assign(text, static_cast<size_t>(length));
    }
    Common_Http_Free(&msg);
    return out;
}

// The port is stored in network order and converted back here.
std::string Reply::FromText() const { return FromAddress() + ":" + std::to_string(ntohs(from.sin_port)); }
std::string Reply::FromAddress() const { return AddressText(from.sin_addr); }

// Null when the body did not parse. A framed reply wraps its content in an envelope, so its "Data"
// child is returned; an HTTP body is returned whole.
CommonJson *Reply::Data() const {
    if (!body) return nullptr;
    return framing == Framing::kFramed ? NodeAt(body.get(), "Data") : body.get();
}

// HTTP 200 becomes 0 and every other status is returned as it is, so callers can treat 0 as
// success under both framings. A framed reply reports its envelope's Header/Code.
std::optional<int> Reply::Code() const {
    if (framing == Framing::kHttp) return status == 200 ? 0 : status;
    return IntAt(body.get(), "Header/Code");
}

// rawBody keeps every byte, including the zero and anything after it. A framed payload is parsed
// only up to its first zero, and when no text is left, body stays null.
void DecodeBody(Reply &reply, std::string_view payload) {
    reply.rawBody.assign(payload.data(), payload.size());
    std::string_view text = reply.framing == Framing::kFramed ? UpToZero(payload) : payload;
    if (!text.empty()) reply.body = ParseJson(text, nullptr);
}

// Returns false only when no blank line ends the header. Otherwise status and reason come from a
// hand split of the start line (a non-numeric code gives 0 through atoi), and the body defaults to
// everything after the blank line. When the parser reports a complete message, its body replaces
// that default.
bool ParseHttpReply(std::string_view bytes, Reply &reply) {
    reply.framing = Framing::kHttp;
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view head = bytes.substr(0, end);
    std::string_view body = bytes.substr(end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string_view start = head.substr(0, lineEnd);
    // "HTTP/1.1 200 OK"
    size_t sp1 = start.find(' ');
    if (sp1 != std::string_view::npos) {
        size_t sp2 = start.find(' ', sp1 + 1);
        std::string code(start.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
        reply.status = std::atoi(code.c_str());
        if (sp2 != std::string_view::npos) reply.reason = std::string(start.substr(sp2 + 1));
    }
    // Header lines and the body go through the project's HTTP parser,
    // which also bounds what a reply may announce.
    CommonHttpMsg msg;
    Common_Http_Init(&msg);
    int used = Common_Http_Parse(bytes.data(), static_cast<int>(bytes.size()), &msg);
    if (used > 0) {
        for (int i = 0; i < msg.nHeaderNum; ++i) {
            if (msg.stHeader[i].pszName && msg.stHeader[i].pszValue)
                reply.headers.emplace_back(msg.stHeader[i].pszName, msg.stHeader[i].pszValue);
        }
        if (msg.nState == COMMON_HTTP_STATE_COMPLETE && msg.pBody)
            body = std::string_view(msg.pBody, static_cast<size_t>(msg.nBodyLen));
    }
    // Copied before Common_Http_Free because body may point into memory owned by msg.
    std::string bodyCopy(body);
    Common_Http_Free(&msg);
    DecodeBody(reply, bodyCopy);
    return true;
}

// A datagram whose extension is not a fragment extension, or that is too short to hold one, is
// decoded and returned at once. Pieces are grouped by sender address, sender port, total, count
// and first sequence number. For example, index 2 arriving with seq 102 gives firstSeq 100, which
// matches index 0 with seq 100 and index 1 with seq 101. The mask keeps the subtraction right when
// sequence numbers wrap. A repeated index overwrites the earlier piece, and a message is done once
// count distinct indexes are held.
std::optional<Reply> Reassembler::Add(Reply piece, std::string_view datagram) {
    piece.head = ReadHead(datagram);
    if (piece.head.ext != UPDATE_FRAG_EXT_LEN ||
        datagram.size() < static_cast<size_t>(UPDATE_FRAME_HEAD_LEN + UPDATE_FRAG_EXT_LEN)) {
        DecodeBody(piece, FramePayload(datagram, piece.head));
        return piece;
    }
    UpdateFragExt ext{};
    std::memcpy(&ext, datagram.data() + UPDATE_FRAME_HEAD_LEN, sizeof ext);
    // A count of 0 or an index past the count cannot belong to any message, so the datagram is
    // dropped.
    if (ext.nCount == 0 || ext.nIndex >= ext.nCount) return std::nullopt;
    const uint16_t firstSeq = static_cast<uint16_t>((piece.head.seq - ext.nIndex) & UPDATE_FRAME_SEQ_MASK);
    auto key = std::make_tuple(piece.from.sin_addr.s_addr, piece.from.sin_port, ext.nTotal, ext.nCount, firstSeq);
    Pending &slot = pending_[key];
    std::string_view data = FramePayload(datagram, piece.head);
    slot.parts[ext.nIndex] = std::string(data);
    slot.total = ext.nTotal;
    slot.count = ext.nCount;
    // A default Reply has port 0, so the first piece to arrive fills the slot; piece 0 then
    // replaces it, and the finished reply carries piece 0's sender, destination and header.
    if (ext.nIndex == 0 || !slot.first.from.sin_port) slot.first = std::move(piece);
    if (slot.parts.size() < ext.nCount) return std::nullopt;
    std::string whole;
    // std::map iterates in index order, so the pieces join in order whatever order they arrived
    // in.
    for (auto &[index, part] : slot.parts) whole += part;
    Reply done = std::move(slot.first);
    done.fragments = ext.nCount;
    pending_.erase(key);
    DecodeBody(done, whole);
    return done;
}

// Each unfinished message comes back as the Reply of its kept piece, without a decoded body,
// marked incomplete, with fragments set to the expected count. The pending pieces are then
// dropped.
std::vector<Reply> Reassembler::Leftovers() {
    std::vector<Reply> out;
    for (auto &[key, slot] : pending_) {
        Reply r = std::move(slot.first);
        r.incomplete = true;
        r.fragments = slot.count;
        out.push_back(std::move(r));
    }
    pending_.clear();
    return out;
}

// SO_BROADCAST allows discovery by broadcast, and IP_PKTINFO makes recvmsg report the destination
// and interface of each datagram; a failure of either option is not reported. Binding to
// INADDR_ANY with port 0 lets the kernel choose the port. error must point to a string.
bool UdpClient::Open(const std::string &bindIface, std::string *error) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) {
        *error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
        return false;
    }
    int on = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // A LAN of cameras answers a broadcast all at once: room for their
    // replies while this process reads them. Past the system's limit only
    // with the right to (root); else what the system allows.
    int room = kUdpReceiveBuffer;
    // SO_RCVBUFFORCE needs privilege; without it, SO_RCVBUF asks for the same size and the kernel
    // caps it.
    if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    if (!bindIface.empty() &&
        setsockopt(fd_.get(), SOL_SOCKET, SO_BINDTODEVICE, bindIface.c_str(),
                   static_cast<socklen_t>(bindIface.size())) != 0) {
        *error = "cannot use interface " + bindIface + ": " + std::strerror(errno) +
                 (errno == EPERM ? " (binding to an interface needs root)" : "");
        return false;
    }
    sockaddr_in any = Endpoint(in_addr{htonl(INADDR_ANY)}, 0);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        *error = std::string("cannot bind a UDP socket: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// When ifindex is positive, an IP_PKTINFO control message picks the outgoing interface, which is
// what sends a broadcast out on one chosen LAN; its other fields stay zero. The control buffer is
// aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA stay valid.
bool UdpClient::Send(const sockaddr_in &to, std::string_view bytes, int ifindex, std::string *error) {
    iovec iov{const_cast<char *>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in *>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (ifindex > 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = ifindex;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    if (::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) < 0) {
        *error = "cannot send to " + AddressText(to.sin_addr) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Returns nullopt on timeout, on a signal and when recvmsg fails. bytes is grown to kMaxDatagram
// for the read and cut to the received length, and it stays the caller's buffer for decoding.
// framing is not set here: the caller picks it from the bytes.
std::optional<Reply> UdpClient::Receive(int64_t deadlineMs, std::string *bytes) {
    if (WaitFd(fd_.get(), POLLIN, deadlineMs) <= 0) return std::nullopt;
    bytes->resize(kMaxDatagram);
    Reply reply;
    iovec iov{bytes->data(), bytes->size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &reply.from;
    msg.msg_namelen = sizeof reply.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) {
        bytes->clear();
        return std::nullopt;
    }
    bytes->resize(static_cast<size_t>(n));
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        // Filled from the IP_PKTINFO message that Open enabled; with no such message, to and iface
        // stay empty.
        reply.to = AddressText(info.ipi_addr);
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(static_cast<unsigned>(info.ipi_ifindex), name)) reply.iface = name;
    }
    return reply;
}

// Only whole messages count toward maxReplies; a piece that does not yet complete one is not
// counted. Datagrams at least a header long that carry the magic are treated as framed, and
// everything else as HTTP. bytes_ is reused across calls.
void Collector::Until(int64_t deadlineMs, int maxReplies, std::vector<Reply> *out) {
    int got = 0;
    while (maxReplies <= 0 || got < maxReplies) {
        std::optional<Reply> one = udp_.Receive(deadlineMs, &bytes_);
        if (!one) {
            // A timeout, a signal and a failed recvmsg all land here. The loop ends only once the
            // deadline has passed or a stop was requested, so a signal without a stop request just
            // resumes the wait.
            if (NowMs() >= deadlineMs || StopRequested()) break;
            continue;
        }
        if (bytes_.size() >= static_cast<size_t>(UPDATE_FRAME_HEAD_LEN) && UpdateFrame_HasMagic(bytes_.data())) {
            one->framing = Framing::kFramed;
            std::optional<Reply> whole = assembler_.Add(std::move(*one), bytes_);
            if (!whole) continue;
            out->push_back(std::move(*whole));
        } else {
            ParseHttpReply(bytes_, *one);
            out->push_back(std::move(*one));
        }
        ++got;
    }
}

// Call after the last Until, so messages that are still missing pieces reach the caller as
// incomplete replies.
void Collector::Finish(std::vector<Reply> *out) {
    for (Reply &left : assembler_.Leftovers()) out->push_back(std::move(left));
}

// One deadline covers connect, send and receive. The connect does not block: EINPROGRESS is
// awaited with POLLOUT and its outcome read from SO_ERROR. A failure to bind to bindIface is not
// reported. When no byte comes back before the deadline or a close, the result is nullopt and
// *error is left untouched.
std::optional<Reply> TcpExchange(const sockaddr_in &to, const std::string &bindIface, Framing framing,
                                 std::string_view request, int timeoutMs, std::string *error) {
    const int64_t deadline = NowMs() + timeoutMs;
    const std::string peer = AddressText(to.sin_addr) + ":" + std::to_string(ntohs(to.sin_port));
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        *error = std::string("cannot open a TCP socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (!bindIface.empty())
        setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, bindIface.c_str(), static_cast<socklen_t>(bindIface.size()));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        *error = peer + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (WaitFd(fd.get(), POLLOUT, deadline) <= 0) {
        *error = peer + ": no connection within " + std::to_string(timeoutMs) + " ms";
        return std::nullopt;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
        *error = peer + ": " + std::strerror(soError);
        return std::nullopt;
    }
    size_t sent = 0;
    // send may write only part of the request, so it loops from the sent offset; EAGAIN and EINTR
    // go back to waiting.
    while (sent < request.size()) {
        if (WaitFd(fd.get(), POLLOUT, deadline) <= 0) {
            *error = peer + ": the request could not be sent in time";
            return std::nullopt;
        }
        ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            *error = peer + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n > 0) sent += static_cast<size_t>(n);
    }
    std::string raw;
    // A framed reply is complete once the header, ext and length bytes are all in. An HTTP reply
    // is complete once Content-Length bytes follow the blank line: with the blank line at 120 and
    // Content-Length 30, that is 154 bytes. The search starts after the first CRLF, so the status
    // line is skipped, and 15 is the length of "content-length:", matched without regard to case.
    // Without Content-Length, the reply is read until a close, the deadline or the size cap.
    auto complete = [&]() {
        if (framing == Framing::kFramed) {
            if (raw.size() < static_cast<size_t>(UPDATE_FRAME_HEAD_LEN)) return false;
            FrameInfo head = ReadHead(raw);
            return raw.size() >= static_cast<size_t>(UPDATE_FRAME_HEAD_LEN) + head.ext + static_cast<size_t>(std::max(head.length, 0));
        }
        size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        Reply probe;
        // Complete when the announced body is all here.
        std::string_view head(raw.data(), end);
        size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string_view::npos) {
            at += 2;
            size_t lineEnd = head.find("\r\n", at);
            std::string_view line = head.substr(at, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - at);
            if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
                long want = std::atol(std::string(line.substr(15)).c_str());
                return raw.size() - end - 4 >= static_cast<size_t>(want);
            }
        }
        return false;
    };
    char buffer[16384];
    bool closed = false;
    while (!complete()) {
        if (WaitFd(fd.get(), POLLIN, deadline) <= 0) break;
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n == 0) {
            closed = true;
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            closed = true;
            break;
        }
        raw.append(buffer, static_cast<size_t>(n));
        // Stops reading past kMaxTcpReply; the reply is then decoded from what was read.
        if (raw.size() > static_cast<size_t>(kMaxTcpReply)) break;
    }
    (void)closed;
    if (raw.empty()) return std::nullopt;
    Reply reply;
    reply.from = to;
    reply.framing = framing;
    if (framing == Framing::kHttp) {
        ParseHttpReply(raw, reply);
        return reply;
    }
    // Less than a header: only the raw bytes are kept, marked incomplete.
    if (raw.size() < static_cast<size_t>(UPDATE_FRAME_HEAD_LEN)) {
        reply.incomplete = true;
        reply.rawBody = raw;
        return reply;
    }
    reply.head = ReadHead(raw);
    std::string_view payload = FramePayload(raw, reply.head);
    // A payload shorter than the announced length is marked incomplete but still decoded.
    if (payload.size() < static_cast<size_t>(std::max(reply.head.length, 0))) reply.incomplete = true;
    DecodeBody(reply, payload);
    return reply;
}

// Mirrors the Reply: header fields for a framed reply, or status, reason and headers for an HTTP
// one. The body is parsed JSON when available, otherwise text, otherwise null; to, iface and
// incomplete are added only when set.
JsonPtr ReplyToJson(const Reply &reply) {
    JsonPtr out = NewObject();
    CommonJson *o = out.get();
    SetText(o, "from", reply.FromText());
    if (reply.framing == Framing::kFramed) {
        SetText(o, "framing", "framed");
        // The magic does not fit the library's 32-bit signed numbers.
        SetDouble(o, "head/magic", reply.head.magic);
        SetInt(o, "head/length", reply.head.length);
        SetInt(o, "head/reserved8", reply.head.reserved);
        SetInt(o, "head/ext", reply.head.ext);
        SetInt(o, "head/seq", reply.head.seq);
        SetBool(o, "head/reply", reply.head.reply);
        SetInt(o, "head/reserved12", static_cast<int>(reply.head.reserved2));
        SetInt(o, "fragments", reply.fragments);
    } else {
        SetText(o, "framing", "http");
        SetInt(o, "status", reply.status);
        SetText(o, "reason", reply.reason);
        JsonPtr headers = NewObject();
        for (const auto &[name, value] : reply.headers) SetText(headers.get(), name.c_str(), value);
        SetNode(o, "headers", std::move(headers));
    }
    if (reply.body) {
        SetNode(o, "body", JsonPtr(Common_Json_Duplicate(reply.body.get(), 1)));
    } else if (!reply.rawBody.empty()) {
        // Built from c_str, so the text stops at the first zero byte of rawBody.
        std::string text(reply.rawBody.c_str());
        SetText(o, "body/text", text);
    } else {
        SetNull(o, "body");
    }
    if (!reply.to.empty()) SetText(o, "to", reply.to);
    if (!reply.iface.empty()) SetText(o, "iface", reply.iface);
    if (reply.incomplete) SetBool(o, "incomplete", true);
    return out;
}

}  // namespace tidectl
