// A TCP connection's bytes, served by the real connection code over a
// socket pair: framing told from the first four bytes, then framed
// requests (header, extension, payload) or HTTP requests, pipelined or
// not, each answered with a copy of itself. Whatever the bytes, the
// connection must end, its record and blocks released.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/memory.h"
#include "common/thread.h"
#include "json/json.h"
#include "transport/server.h"

namespace {

// Answers with a copy of the request, so that replies go out in both
// framings.
int Echo(const char *, UpdateConn *conn, CommonJson *request, CommonJson **reply, void *) {
    if (!conn || !request || !reply || *reply) std::abort();
    *reply = Common_Json_Duplicate(request, 1);
    return 0;
}

// Time-outs short enough that a request left incomplete ends quickly;
// the peer has shut its side, so none should be needed.
constexpr int kTimeoutMs = 200;
// A little more than the largest request either framing takes.
constexpr size_t kMaxInput = 20 * 1024;
// Room for every reply to the most requests that many bytes can pipeline,
// so that none waits for the peer, which reads nothing.
constexpr int kSendBuffer = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static UpdateServerCfg *cfg = [] {
        auto *c = new UpdateServerCfg{};
        c->pfnRequest = Echo;
        c->nIdleTimeoutMs = kTimeoutMs;
        c->nSendTimeoutMs = kTimeoutMs;
        if (Common_Lock_Create(&c->hConnLock, "Update_Conn_Lock") != 0) std::abort();
        return c;
    }();
    if (size > kMaxInput) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    int sndbuf = kSendBuffer;
    for (int fd : pair) {
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    }
    for (size_t at = 0; at < size;) {
        ssize_t n = write(pair[0], data + at, size - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    shutdown(pair[0], SHUT_WR);
    if (Update_Tcp_ServeSocket(cfg, pair[1]) != 0) std::abort();
    if (cfg->nConnCount.load() != 0 || cfg->nThreadCount.load() != 0) std::abort();
    close(pair[0]);
    return 0;
}
