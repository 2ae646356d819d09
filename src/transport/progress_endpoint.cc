/*
 * Runs a small TCP endpoint on its own thread that answers requests about update progress.
 * progress_endpoint_Start moves nState from 0 to 1, makes an eventfd for waking, and starts the
 * thread. The thread binds the port given by the sources, retrying failures after pauses, and
 * serve then accepts and handles one connection at a time on that thread. progress_endpoint_Stop
 * sets nState to 0 and writes the eventfd so that every pending poll ends at once. nListenPort and
 * nBindFailures publish the thread's state to other threads.
 */
#include "transport/progress_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/log.h"
#include "common/thread.h"
#include "transport/io.h"

namespace {

using transport::ScopedFd;

// The endpoint's log lines carry these names.
constexpr const char *kThreadName = "HttpMsgHandle";
constexpr const char *kHandleName = "HttpMsgHandle";

#define ENDPOINT_LOG(level, tag, function, ...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), (level), __LINE__, (function), (tag), __VA_ARGS__)

// The agent's endpoint.
ProgressEndpoint s_http_ct;

// getHttpPort may be missing, leave 0, or give a port out of range; in each case
// PROGRESS_DEFAULT_PORT is used.
int listenPort(const ProgressEndpointSources &sources) {
    int port = 0;
    if (sources.getHttpPort) sources.getHttpPort(&port);
    return port > 0 && port <= 65535 ? port : PROGRESS_DEFAULT_PORT;
}

// Sleeps up to ms unless a stop is requested; true when the endpoint is to end.
bool pauseUnlessStopped(ProgressEndpoint *endpoint, int ms) {
    // Stop's write makes the eventfd readable and cuts the sleep short. Nothing here reads it
    // back, so later pauses also return at once. With nWakeFd -1, poll ignores the entry and
    // simply sleeps.
    pollfd wake = {endpoint->nWakeFd, POLLIN, 0};
    (void)poll(&wake, 1, ms);
    return endpoint->nState.load() != 1;
}

// Like WaitFd for input, but a signal does not shorten the wait.
int waitInput(int fd, int timeoutMs) {
    // The deadline is fixed once, so a retry after EINTR waits only for what is left.
    const int64_t deadline = Common_GetSystemCount64() + timeoutMs;
    for (;;) {
        const int ready = transport::WaitFd(fd, POLLIN, transport::RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        return ready;
    }
}

// Reads and drops what is left of the request, so that the close does not
// reset the connection under the reply. A request that filled the one
// receive may still be arriving: it is given PROGRESS_LINGER_MS.
void dropRestOfRequest(int fd, bool mayBeLonger) {
    (void)shutdown(fd, SHUT_WR);
    // Writing is shut first, so the peer sees the reply end. A request that filled the buffer gets
    // PROGRESS_LINGER_MS more; any other request drains only what has already arrived.
    const int64_t deadline = Common_GetSystemCount64() + (mayBeLonger ? PROGRESS_LINGER_MS : 0);
    char scrap[512];
    size_t dropped = 0;
    // The byte cap keeps a peer that keeps sending from holding the thread without end.
    while (dropped < PROGRESS_LINGER_MAX) {
        const ssize_t n = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n > 0) {
            dropped += static_cast<size_t>(n);
            continue;
        }
        // 0 is the peer's close: everything it sent has been drained.
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;
        const int left = transport::RemainingMs(deadline);
        if (left <= 0 || waitInput(fd, left) <= 0) return;
    }
}

enum class ServeEnd { Stopped, WaitFailed };

ServeEnd serve(ProgressEndpoint *endpoint, int listenFd) {
    while (endpoint->nState.load() == 1) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {endpoint->nWakeFd, POLLIN, 0}};
        // Waits on the listening socket and the wake fd together, so a stop ends the wait at once;
        // otherwise PROGRESS_ACCEPT_WAIT_MS bounds it.
        const int n = poll(fds, 2, PROGRESS_ACCEPT_WAIT_MS);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ServeEnd::WaitFailed;
        }
        // An error on the listening socket ends serving, and the thread makes a new socket.
        if (fds[0].revents & (POLLERR | POLLNVAL)) return ServeEnd::WaitFailed;
        if (!(fds[0].revents & POLLIN)) continue;
        // The connection is handled on this thread, so the next accept waits until it is done.
        ScopedFd conn(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.Get() < 0) {
            const int error = errno;
            LOG_ERROR("accept socket error: %s(errno: %d)", std::strerror(error), error);
            // A pause, so that an accept failure that lasts does not spin.
            pauseUnlessStopped(endpoint, PROGRESS_ACCEPT_ERROR_PAUSE_MS);
            continue;
        }
        progress_endpoint_HandleConnection(&endpoint->sources, conn.Get());
    }
    return ServeEnd::Stopped;
}

void HttpMsgHandleThread(CommonThreadRec *, void *data) {
    auto *endpoint = static_cast<ProgressEndpoint *>(data);
    // State 0 means the thread started without Start, or Stop came first.
    if (endpoint->nState.load() == 0) {
        LOG_ERROR("http state error \n");
        return;
    }
    while (endpoint->nState.load() == 1) {
        // A fresh socket on every pass: after a failed bind or listen, or after serve ended on an
        // error.
        ScopedFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (sock.Get() < 0) {
            const int error = errno;
            std::printf("create socket error: %s(errno: %d)\n", std::strerror(error), error);
            std::fflush(stdout);
            return;
        }
        // The port is asked for again on each pass, so a changed setting takes effect when the
        // socket is remade.
        const int port = listenPort(endpoint->sources);
        const int reuse = 1;
        (void)setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(sock.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            const int error = errno;
            LOG_ERROR("bind socket error: %s(errno: %d)\n", std::strerror(error), error);
            endpoint->nBindFailures.fetch_add(1);
            // Closed before the pause, so no descriptor is held while waiting. Retries go on every
            // PROGRESS_BIND_RETRY_MS until a stop.
            sock.Reset();
            if (pauseUnlessStopped(endpoint, PROGRESS_BIND_RETRY_MS)) break;
            continue;
        }
        if (listen(sock.Get(), PROGRESS_LISTEN_BACKLOG) != 0) {
            const int error = errno;
            LOG_ERROR("listen socket error: %s(errno: %d)\n", std::strerror(error), error);
            sock.Reset();
            // Not at once: a failure that lasts would otherwise spin.
            if (pauseUnlessStopped(endpoint, PROGRESS_BIND_RETRY_MS)) break;
            continue;
        }
        LOG_WARN("create and listen port %d\n", port);
        // nListenPort is nonzero only while serving, so readers can tell whether the endpoint is
        // listening.
        endpoint->nListenPort.store(port);
        const ServeEnd end = serve(endpoint, sock.Get());
        endpoint->nListenPort.store(0);
        if (end == ServeEnd::Stopped) break;
    }
}

}  // namespace

void progress_endpoint_HandleConnection(const ProgressEndpointSources *sources, int fd) {
    char request[PROGRESS_REQUEST_MAX];
    size_t got = 0;
    // One receive of at most PROGRESS_REQUEST_MAX bytes is all that is examined. Whatever follows
    // is drained after the reply.
    const int ready = waitInput(fd, PROGRESS_RECV_TIMEOUT_MS);
    if (ready == 0) {
        LOG_WARN("no request within %d ms, connection closed\n", PROGRESS_RECV_TIMEOUT_MS);
        return;
    }
    // A failed wait leaves got at 0, and progress_endpoint_Matches then decides on an empty
    // request.
    if (ready > 0) {
        const ssize_t n = recv(fd, request, sizeof request, MSG_DONTWAIT);
        if (n > 0) got = static_cast<size_t>(n);
    }
    // A request that does not match gets no reply; the caller closes fd.
    if (!progress_endpoint_Matches(request, got)) return;

    int partial = 0;
    int progress = 0;
    int outcome = 0;
    // Without sources or a status callback the result is -1, and the reply carries code -1 with
    // progress 0.
    const int result = sources && sources->getUpdatingStatus
                           ? sources->getUpdatingStatus(&partial, &progress, &outcome)
                           : -1;
    ENDPOINT_LOG(1, "[WARN ]", kHandleName, "partial %d, progress %d status %d\n", partial, progress, outcome);
    // Only a successful status passes through progress_endpoint_Reported; on failure the reply's
    // code is -1.
    if (result == 0) progress = progress_endpoint_Reported(partial, progress, outcome);
    char reply[PROGRESS_REPLY_MAX];
    const int length = progress_endpoint_BuildReply(result == 0 ? 0 : -1, progress, reply, sizeof reply);
    // A single send with no retry. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    if (length > 0) (void)send(fd, reply, static_cast<size_t>(length), MSG_NOSIGNAL);
    // A receive that filled the whole buffer may mean more is still coming, so the drain waits
    // longer.
    dropRestOfRequest(fd, got == sizeof request);
}

int progress_endpoint_Start(ProgressEndpoint *endpoint) {
    if (!endpoint) return -1;
    int stopped = 0;
    // Only a stopped endpoint starts; a second Start while it runs fails.
    if (!endpoint->nState.compare_exchange_strong(stopped, 1)) {
        LOG_ERROR("state error\n");
        return -1;
    }
    // Without it the endpoint only notices a stop at its next wait's end.
    endpoint->nWakeFd = eventfd(0, EFD_CLOEXEC);
    // If eventfd failed, nWakeFd is -1 and stops are noticed only when a wait ends.
    const int created = Common_Thread_Create(&endpoint->hThread, kThreadName, 0, 0, HttpMsgHandleThread, endpoint);
    if (created != 0) {
        LOG_ERROR("thread create err : ret = %d\n", created);
        if (endpoint->nWakeFd >= 0) close(endpoint->nWakeFd);
        endpoint->nWakeFd = -1;
        // Back to stopped, so that Start can be tried again.
        endpoint->nState.store(0);
        return -1;
    }
    return 0;
}

void progress_endpoint_Stop(ProgressEndpoint *endpoint) {
    if (!endpoint || !endpoint->hThread) return;
    // The state changes before the wake, so every loop that wakes sees the stop.
    endpoint->nState.store(0);
    if (endpoint->nWakeFd >= 0) {
        const uint64_t one = 1;
        (void)!write(endpoint->nWakeFd, &one, sizeof one);
    }
    Common_Thread_Destroy(&endpoint->hThread);
    // The wake fd is closed only after the thread is destroyed, because the thread polls it.
    if (endpoint->nWakeFd >= 0) close(endpoint->nWakeFd);
    endpoint->nWakeFd = -1;
}

void progress_endpoint_SetSources(const ProgressEndpointSources *sources) {
    // Null clears every callback, so status replies carry -1 and the default port is used.
    s_http_ct.sources = sources ? *sources : ProgressEndpointSources{};
}

int CreateAndListenHttp() { return progress_endpoint_Start(&s_http_ct); }
