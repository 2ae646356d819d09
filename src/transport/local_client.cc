/*
 * Asks the local core service one question over TCP. Update_Tcp_Require checks the address and
 * port, then opens a non-blocking socket with keepalive and connects within timeoutMs. It prints
 * the request unformatted and sends a frame header followed by the text and its zero. Finally it
 * reads one framed reply through Update_Tcp_ReadReply. Every step waits through WaitFor or WaitFd
 * with the same timeoutMs. The scoped owners close the socket and free the text and the reply
 * block on every early return.
 */
#include "transport/local_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/memory.h"
#include "json/json.h"
#include "transport/frame.h"
#include "transport/io.h"
#include "transport/limits.h"

namespace {

using transport::ScopedBlock;
using transport::ScopedFd;
using transport::ScopedJson;
using transport::WaitFd;

// Lets the kernel notice a service that vanished: probes start after UPDATE_REQUIRE_KEEPIDLE_SEC
// of silence and repeat every UPDATE_REQUIRE_KEEPINTVL_SEC, and UPDATE_REQUIRE_KEEPCNT unanswered
// probes end the connection. Failures of setsockopt are ignored.
void SetKeepAlive(int fd) {
    int on = 1;
    int idle = UPDATE_REQUIRE_KEEPIDLE_SEC;
    int intvl = UPDATE_REQUIRE_KEEPINTVL_SEC;
    int cnt = UPDATE_REQUIRE_KEEPCNT;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
}

// One wait of the exchange. True when the wanted event came; false on
// expiry or an exception. An interrupted wait is reported and waited again.
bool WaitFor(int fd, short event, int timeoutMs) {
    for (;;) {
        int ev = WaitFd(fd, event, timeoutMs);
        if (ev < 0) {
            std::printf("[%s.%d]select   err[%d,%s]\n", __func__, __LINE__, errno,
                        std::strerror(errno));
            // A retried wait starts over with the whole timeoutMs.
            if (errno == EINTR) continue;
            return false;
        }
        // A time-out, or POLLERR or POLLHUP without the wanted event, counts as failure.
        return (ev & event) != 0;
    }
}

bool Connect(int fd, const sockaddr_in &to, int timeoutMs) {
    // On the non-blocking socket the connect usually reports EINPROGRESS. Writability then marks
    // its end, and SO_ERROR tells success from refusal.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) == 0) return true;
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    int ev = WaitFd(fd, POLLOUT, timeoutMs);
    if (ev < 0) {
        std::printf("[%s.%d]select  %d err[%d,%s]\n", __func__, __LINE__, fd, errno,
                    std::strerror(errno));
        return false;
    }
    if (!(ev & POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof(err);
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool SendRequest(int fd, const UpdateFrameHead &head, const char *text, int textLen,
                 int timeoutMs) {
    size_t headSent = 0;
    size_t textSent = 0;
    // The terminating zero is sent too, matching the nLength of textLen + 1 set by the caller.
    const size_t textTotal = static_cast<size_t>(textLen) + 1;  // with its zero
    while (textSent < textTotal) {
        if (!WaitFor(fd, POLLOUT, timeoutMs)) return false;
        iovec iov[2];
        int n = 0;
        // Header bytes go first in the vector. Once they are all sent, only the rest of the text
        // is offered.
        if (headSent < sizeof(head)) {
            iov[n].iov_base = const_cast<char *>(reinterpret_cast<const char *>(&head)) + headSent;
            iov[n++].iov_len = sizeof(head) - headSent;
        }
        iov[n].iov_base = const_cast<char *>(text) + textSent;
        iov[n++].iov_len = textTotal - textSent;
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            // EAGAIN after a writable poll is possible. The loop then waits again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        size_t done = static_cast<size_t>(sent);
        // A partial send is split: its first bytes finish the header and the rest advance the
        // text. For example, with 10 of 16 header bytes already out and sent = 30, toHead = 6 and
        // textSent grows by 24.
        size_t toHead = std::min(done, sizeof(head) - headSent);
        headSent += toHead;
        textSent += done - toHead;
    }
    return true;
}

// Receives exactly length bytes into buf, waiting up to timeoutMs before
// each receive.
bool RecvAll(int fd, char *buf, size_t length, int timeoutMs) {
    size_t have = 0;
    while (have < length) {
        if (!WaitFor(fd, POLLIN, timeoutMs)) return false;
        ssize_t n = recv(fd, buf + have, length - have, 0);
        // 0 means the peer closed before length bytes came.
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
                continue;
            std::printf("%s \n", std::strerror(errno));
            return false;
        }
        have += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The reply, read whole: header, extension bytes, payload. The length is
// checked before the block is made, so a service that announces a huge
// payload costs nothing.
CommonJson *Update_Tcp_ReadReply(int fd, int timeoutMs) {
    UpdateFrameHead head;
    if (!RecvAll(fd, reinterpret_cast<char *>(&head), sizeof(head), timeoutMs)) return nullptr;
    // Subtracting nExtLen from the cap, rather than adding it to nLength, keeps the sum from
    // overflowing. For example, with nExtLen 12, nLength may be at most UPDATE_FRAME_MAX_REPLY -
    // 12.
    if (head.nMagic != UPDATE_FRAME_MAGIC || head.nLength < 1 ||
        head.nLength > UPDATE_FRAME_MAX_REPLY - head.nExtLen)
        return nullptr;
    const int total = head.nLength + head.nExtLen;
    // One byte more for a zero that ends the text for the parser, even when the payload carries
    // none.
    ScopedBlock block(static_cast<char *>(TIDE_MALLOC(total + 1)));
    if (!block.Get()) return nullptr;
    if (!RecvAll(fd, block.Get(), static_cast<size_t>(total), timeoutMs)) return nullptr;
    block.Get()[total] = 0;
    // Only the payload after the extension bytes is parsed. The block is freed on return.
    return Common_Json_Parse(block.Get() + head.nExtLen, nullptr, nullptr);
}

int Update_Tcp_Require(const char *addr, int port, CommonJson *request, CommonJson **reply,
                       int timeoutMs) {
    // Ports outside 1..65534 are refused.
    if (!addr || port >= 65535 || port < 1) {
        std::printf("Here\n");
        return -1;
    }
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton here takes only a numeric IPv4 address.
    if (!request || inet_pton(AF_INET, addr, &to.sin_addr) != 1) return -1;

    ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return -1;
    SetKeepAlive(fd.Get());
    if (!Connect(fd.Get(), to, timeoutMs)) return -1;

    int textLen = 0;
    ScopedBlock text(Common_Json_PrintUnformatted(request, &textLen));
    // The cap keeps textLen + 1 within the int32 nLength.
    if (!text.Get() || textLen < 0 || textLen >= 0x7fffffff) return -1;
    UpdateFrameHead head = {};
    head.nMagic = UPDATE_FRAME_MAGIC;
    head.nLength = textLen + 1;
    if (!SendRequest(fd.Get(), head, text.Get(), textLen, timeoutMs)) return -1;

    ScopedJson answer(Update_Tcp_ReadReply(fd.Get(), timeoutMs));
    if (!answer.Get()) return -1;
    // With reply null, the answer's owner deletes the tree on return.
    if (reply) *reply = answer.Release();
    return 0;
}
