/*
 * Gives the transport tests IPv4 socket helpers: loopback addresses, a port free for both TCP and
 * UDP, connecting with a receive time-out, and sending or receiving whole runs of bytes. Frame,
 * HeadOf and ReadFramed build and take apart the framed layout of header, extension bytes and
 * zero-terminated JSON text, so tests can craft requests and check replies byte by byte. The
 * receive helpers return whatever arrived before an error, close or time-out, and leave it to
 * callers to compare lengths.
 */
#include "transport/net_util.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <random>

namespace nettest {

namespace {

void SetRecvTimeout(int fd, int ms) {
    // Splits milliseconds into seconds and microseconds: 1500 gives {1, 500000}.
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Binds on every interface rather than loopback only, so a port held on any address counts as
// taken; on failure the socket is closed and -1 returned.
int BindAny(int type, int port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

sockaddr_in Loopback(int port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int FreePort() {
    // Below the kernel's ephemeral range (32768 up by default): a port the
    // kernel handed out would soon be the local port of some connection
    // (the tests' own clients, or another process's), and the server's
    // bind would then fail. Random, so that test processes running side
    // by side seldom try the same one.
    constexpr int kFirst = 20000;
    constexpr int kCount = 12000;
    constexpr int kAttempts = 200;
    // Static, seeded once per process from the pid and time, so repeated calls continue one
    // sequence instead of restarting it.
    static std::mt19937 pick(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Ports fall in 20000 to 31999.
        const int port = kFirst + static_cast<int>(pick() % kCount);
        // The port must bind for both TCP and UDP, since the servers take one number for both;
        // both sockets are closed at once, so the port is only likely to be free, not reserved,
        // and -1 follows 200 misses.
        int tcp = BindAny(SOCK_STREAM, port);
        if (tcp < 0) continue;
        close(tcp);
        int udp = BindAny(SOCK_DGRAM, port);
        if (udp >= 0) {
            close(udp);
            return port;
        }
    }
    return -1;
}

// A failed connect returns -1 and leaves no socket open; the time-out is set only on a connected
// socket.
int ConnectLoopback(int port, int recvTimeoutMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    SetRecvTimeout(fd, recvTimeoutMs);
    return fd;
}

// Binds an ephemeral loopback port and reports its number through port when one is asked for.
int UdpSocket(int recvTimeoutMs, int *port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    SetRecvTimeout(fd, recvTimeoutMs);
    if (port) {
        socklen_t len = sizeof(addr);
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        *port = ntohs(addr.sin_port);
    }
    return fd;
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
bool SendAll(int fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Ends alike on close, error or receive time-out, returning whatever arrived before.
std::string RecvUntilClose(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Returns fewer than n bytes when the peer closes or the time-out strikes, so callers must check
// the size.
std::string RecvExactly(int fd, size_t n) {
    std::string out(n, '\0');
    size_t have = 0;
    while (have < n) {
        ssize_t got = recv(fd, out.data() + have, n - have, 0);
        if (got <= 0) break;
        have += static_cast<size_t>(got);
    }
    out.resize(have);
    return out;
}

std::string Frame(const std::string &text, const std::string &ext, uint8_t reserved, uint16_t seq,
                  uint32_t reserved2) {
    UpdateFrameHead head = {};
    head.nMagic = UPDATE_FRAME_MAGIC;
    // The length counts the text and its terminating zero but not the extension; the extension's
    // size is cut to 8 bits in nExtLen.
    head.nLength = static_cast<int32_t>(text.size() + 1);
    head.nReserved = reserved;
    head.nExtLen = static_cast<uint8_t>(ext.size());
    head.nSeq = seq;
    head.nReserved2 = reserved2;
    std::string out(reinterpret_cast<const char *>(&head), sizeof(head));
    out += ext;
    out += text;
    out.push_back('\0');
    return out;
}

UpdateFrameHead HeadOf(const std::string &bytes) {
    UpdateFrameHead head = {};
    // A short input yields an all-zero header instead of a read past its end.
    if (bytes.size() >= sizeof(head)) std::memcpy(&head, bytes.data(), sizeof(head));
    return head;
}

// ok stays false for a short header, a zero or negative length, or a short body; on success the
// extension is skipped and one trailing zero dropped, so nLength 3 with nExtLen 4 reads 7 bytes
// and keeps the last 3, minus a final zero.
FramedReply ReadFramed(int fd) {
    FramedReply reply;
    std::string head = RecvExactly(fd, sizeof(UpdateFrameHead));
    if (head.size() != sizeof(UpdateFrameHead)) return reply;
    reply.head = HeadOf(head);
    if (reply.head.nLength <= 0) return reply;
    std::string rest =
        RecvExactly(fd, static_cast<size_t>(reply.head.nLength) + reply.head.nExtLen);
    if (rest.size() != static_cast<size_t>(reply.head.nLength) + reply.head.nExtLen) return reply;
    reply.text = rest.substr(reply.head.nExtLen);
    if (!reply.text.empty() && reply.text.back() == '\0') reply.text.pop_back();
    reply.ok = true;
    return reply;
}

// 65536 bytes hold any UDP datagram; an error returns an empty string and leaves from unchanged,
// so an empty datagram and a failure look the same.
std::string RecvDatagram(int fd, sockaddr_in *from) {
    char buf[65536];
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&peer), &len);
    if (n < 0) return "";
    if (from) *from = peer;
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace nettest
