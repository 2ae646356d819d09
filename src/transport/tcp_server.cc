#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/clock.h"
#include "common/dlist.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/thread.h"
#include "json/json.h"
#include "transport/budget.h"
#include "transport/io.h"
#include "transport/server.h"
#include "transport/sockset.h"

namespace {

using transport::BudgetHold;
using transport::CodeReply;
using transport::RemainingMs;
using transport::RequestCharge;
using transport::ScopedJson;
using transport::WaitFd;

constexpr char kEmptyFramedReply[] = "{\"Header\":{\"Code\":0}}";
// Reply codes of the transport itself.
constexpr int kHandlerFailedCode = -6;  // HTTP 400
constexpr int kNoReplyHttpCode = 400;
constexpr int kBusyCode = -5;  // HTTP 503: no room for the request now
// A listener that cannot accept (out of descriptors) pauses instead of
// spinning on a socket that stays readable.
constexpr int kAcceptBackoffMs = 100;
// A full server is logged at most this often.
constexpr int kFullLogMs = 1000;

bool Transient(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

int IdleTimeoutMs(const UpdateServerCfg *server) {
    return server->nIdleTimeoutMs > 0 ? server->nIdleTimeoutMs : UPDATE_TCP_IDLE_TIMEOUT_MS;
}
int SendTimeoutMs(const UpdateServerCfg *server) {
    return server->nSendTimeoutMs > 0 ? server->nSendTimeoutMs : UPDATE_TCP_SEND_TIMEOUT_MS;
}

// The descriptor changes only under the list's lock, so that the listener
// never shuts down a number that has been closed and given out again.
void CloseConn(UpdateConn *conn) {
    int fd;
    {
        CommonLockGuard hold(conn->pServer->hConnLock);
        fd = conn->nSockFd;
        conn->nSockFd = -1;
    }
    if (fd >= 0) close(fd);
    conn->bDone = 1;
}

void SetBusy(UpdateConn *conn, int busy) {
    CommonLockGuard hold(conn->pServer->hConnLock);
    conn->bBusy = busy;
}

// Taken in the step that sees a request complete, together with the
// check that the connection was not chosen to make room meanwhile: a
// complete request is never cut, so it always keeps its connection for
// the reply, and one evicted first is dropped unhandled.
bool MarkBusy(UpdateConn *conn) {
    CommonLockGuard hold(conn->pServer->hConnLock);
    if (conn->bEvicted || conn->nSockFd < 0) return false;
    conn->bBusy = 1;
    return true;
}

void Register(UpdateServerCfg *server, UpdateConn *conn) {
    CommonLockGuard hold(server->hConnLock);
    conn->pConnPrev = server->pConnTail;
    conn->pConnNext = nullptr;
    if (server->pConnTail) server->pConnTail->pConnNext = conn;
    else server->pConnHead = conn;
    server->pConnTail = conn;
}

void Unregister(UpdateServerCfg *server, UpdateConn *conn) {
    CommonLockGuard hold(server->hConnLock);
    if (conn->pConnPrev) conn->pConnPrev->pConnNext = conn->pConnNext;
    else server->pConnHead = conn->pConnNext;
    if (conn->pConnNext) conn->pConnNext->pConnPrev = conn->pConnPrev;
    else server->pConnTail = conn->pConnPrev;
}

// Makes room at the cap: the oldest connection that has been waiting for
// its request for UPDATE_TCP_EVICT_QUIET_MS is shut down; its thread sees
// the end of input and closes it. A peer still sending its request is
// left alone: a burst of real clients must not cut each other off.
bool EvictOne(UpdateServerCfg *server) {
    const int64_t now = Common_GetSystemCount64();
    const int idle = IdleTimeoutMs(server);
    CommonLockGuard hold(server->hConnLock);
    for (UpdateConn *c = server->pConnHead; c; c = c->pConnNext) {
        if (c->bBusy || c->bEvicted || c->nSockFd < 0) continue;
        // Its allowance started idle ms before its deadline (written
        // before the connection was listed or, when kept alive, while it
        // was busy).
        if (now - (c->nDeadlineMs - idle) < UPDATE_TCP_EVICT_QUIET_MS) continue;
        c->bEvicted = 1;
        shutdown(c->nSockFd, SHUT_RDWR);
        return true;
    }
    return false;
}

// The reply to send for a handler call: the handler's own, or the
// transport's answer for a failed call or a missing reply.
CommonJson *HandleRequest(UpdateConn *conn, CommonJson *request, int missingCode) {
    UpdateServerCfg *server = conn->pServer;
    ScopedJson reply;
    int rc = server->pfnRequest
                 ? server->pfnRequest(nullptr, conn, request, reply.Out(), server->pUserData)
                 : -1;
    if (rc != 0) return CodeReply(kHandlerFailedCode);
    if (!reply.Get() && missingCode != 0) return CodeReply(missingCode);
    return reply.Release();
}

// Sends the framed reply: the request's header with the new length and
// no extension, then the text and its zero. What the socket does not take
// at once is sent as it drains, until the peer has had
// UPDATE_TCP_SEND_TIMEOUT_MS to read it.
void SendFramedReply(UpdateConn *conn, CommonJson *reply) {
    int len = 0;
    conn->pReply = reply ? Common_Json_Print(reply, &len) : TIDE_STRDUP(kEmptyFramedReply);
    if (!reply && conn->pReply) len = static_cast<int>(sizeof(kEmptyFramedReply) - 1);
    if (!conn->pReply || len < 0) {
        CloseConn(conn);
        return;
    }
    if (conn->nSockFd < 0 || conn->bDone) return;
    conn->stFrameHead.nLength = len + 1;
    conn->stFrameHead.nExtLen = 0;
    conn->nReplyLen = len + 1;
    conn->nReplySent = 0;
    conn->nFrameHeadLen = 0;
    const int64_t deadline = Common_GetSystemCount64() + SendTimeoutMs(conn->pServer);
    while (conn->nReplySent < conn->nReplyLen) {
        iovec iov[2];
        int n = 0;
        if (conn->nFrameHeadLen < UPDATE_FRAME_HEAD_LEN) {
            iov[n].iov_base = reinterpret_cast<char *>(&conn->stFrameHead) + conn->nFrameHeadLen;
            iov[n++].iov_len = static_cast<size_t>(UPDATE_FRAME_HEAD_LEN - conn->nFrameHeadLen);
        }
        iov[n].iov_base = conn->pReply + conn->nReplySent;
        iov[n++].iov_len = static_cast<size_t>(conn->nReplyLen - conn->nReplySent);
        msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t sent = sendmsg(conn->nSockFd, &msg, MSG_NOSIGNAL);
        if (sent < 0 && !Transient(errno)) break;
        if (sent > 0) {
            int done = static_cast<int>(sent);
            int toHead = std::min(done, UPDATE_FRAME_HEAD_LEN - conn->nFrameHeadLen);
            conn->nFrameHeadLen += toHead;
            conn->nReplySent += done - toHead;
            continue;
        }
        int left = RemainingMs(deadline);
        if (left == 0) break;
        int ev = WaitFd(conn->nSockFd, POLLOUT, std::min(left, UPDATE_TCP_SEND_STEP_MS));
        if (ev < 0 ? errno != EINTR : (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    }
    if (conn->nReplySent < conn->nReplyLen) CloseConn(conn);
}

// Sends an HTTP reply record whole, waiting for the socket to drain
// between sends, until the peer has had UPDATE_TCP_SEND_TIMEOUT_MS.
bool SendHttp(int fd, CommonHttpMsg *out, int timeoutMs) {
    const int64_t deadline = Common_GetSystemCount64() + timeoutMs;
    while (out->nState != COMMON_HTTP_STATE_COMPLETE) {
        if (Common_Http_Send(fd, out) == 0) continue;
        if (!out->pSendBuf || !Transient(errno)) return false;
        int left = RemainingMs(deadline);
        if (left == 0) return false;
        int ev = WaitFd(fd, POLLOUT, std::min(left, UPDATE_TCP_SEND_STEP_MS));
        if (ev > 0 && (ev & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
}

// Whether a reply envelope asks to keep its connection: a "Connection"
// member other than "close", as the mapping to HTTP reads it.
bool ReplyKeepsAlive(CommonJson *reply) {
    int type = 0;
    const char *value = nullptr;
    if (!Common_Json_GetAttrValue(reply, -1, "Header/Connection", &type, &value, nullptr, nullptr)) return false;
    return type == COMMON_JSON_STRING && value && strcasecmp(value, "close") != 0;
}

// One readable event on an HTTP connection. True when it completed an
// exchange and the connection stays open.
bool HttpStep(UpdateConn *conn) {
    if (Common_Http_Recv(conn->nSockFd, &conn->stHttp) < 0) {
        CloseConn(conn);
        return false;
    }
    if (conn->stHttp.nState != COMMON_HTTP_STATE_COMPLETE) return false;
    if (!MarkBusy(conn)) {
        CloseConn(conn);
        return false;
    }
    ScopedJson reply;
    {
        // Charged from before the parse until the request's tree is gone;
        // the reply is sent after, so that a slow reader holds no room.
        BudgetHold room;
        const int text = conn->stHttp.nBodyLen + COMMON_HTTP_RECV_BUF_SIZE;
        if (!room.Acquire(RequestCharge(text), UPDATE_REQUEST_BUDGET_WAIT_MS)) {
            reply.Reset(CodeReply(kBusyCode));
            conn->bDone = 1;
        } else {
            ScopedJson request;
            if (Common_Http_Http2Json(&conn->stHttp, request.Out()) != 0) {
                conn->bDone = 1;
                SetBusy(conn, 0);
                return false;
            }
            conn->pRequestBody = conn->stHttp.pBody;
            conn->nRequestBodyLen = conn->stHttp.nBodyLen;
            reply.Reset(HandleRequest(conn, request.Get(), kNoReplyHttpCode));
            conn->pRequestBody = nullptr;
        }
    }
    // A reply after which the connection closes says so: an HTTP/1.1
    // client would otherwise take the connection as kept, send its next
    // request into it and meet a reset.
    if (reply.Get() && (conn->bDone || !conn->stHttp.bKeepAlive || !ReplyKeepsAlive(reply.Get())))
        Common_Json_SetAttrValue(reply.Get(), -1, "Header/Connection", COMMON_JSON_STRING, "close", 0, 0);
    CommonHttpMsg out;
    Common_Http_Init(&out);
    if (!reply.Get() || Common_Http_Json2Http(reply.Get(), &out) != 0 ||
        !SendHttp(conn->nSockFd, &out, SendTimeoutMs(conn->pServer)) || !out.bKeepAlive)
        conn->bDone = 1;
    Common_Http_Free(&out);
    if (!conn->stHttp.bKeepAlive) conn->bDone = 1;
    // A kept connection has a fresh allowance for its next request.
    conn->nDeadlineMs = Common_GetSystemCount64() + IdleTimeoutMs(conn->pServer);
    SetBusy(conn, 0);
    return !conn->bDone;
}

// Receive result handling shared by the framed steps: false ends the
// connection.
bool RecvOk(UpdateConn *conn, ssize_t n) {
    if (n > 0) return true;
    if (n < 0 && Transient(errno)) return false;
    CloseConn(conn);
    return false;
}

void FramedHeadStep(UpdateConn *conn) {
    auto *head = reinterpret_cast<char *>(&conn->stFrameHead);
    ssize_t n = recv(conn->nSockFd, head + conn->nFrameHeadLen,
                     static_cast<size_t>(UPDATE_FRAME_HEAD_LEN - conn->nFrameHeadLen), 0);
    if (!RecvOk(conn, n)) return;
    conn->nFrameHeadLen += static_cast<int>(n);
    if (conn->nFrameHeadLen < UPDATE_FRAME_HEAD_LEN) return;
    const UpdateFrameHead &h = conn->stFrameHead;
    // The length is checked against the cap before anything is allocated:
    // a peer cannot make the camera reserve memory by announcing it.
    if (h.nMagic != UPDATE_FRAME_MAGIC || h.nLength <= 0 ||
        h.nLength > UPDATE_FRAME_MAX_REQUEST - h.nExtLen) {
        CloseConn(conn);
        return;
    }
    const int total = h.nLength + h.nExtLen;
    conn->pPayload = static_cast<char *>(TIDE_MALLOC(total + 1));
    if (!conn->pPayload) {
        CloseConn(conn);
        return;
    }
    conn->nPayloadTotal = total;
    conn->nPayloadRecv = 0;
    conn->nFrameHeadLen = 0;
}

void FramedPayloadStep(UpdateConn *conn) {
    ssize_t n = recv(conn->nSockFd, conn->pPayload + conn->nPayloadRecv,
                     static_cast<size_t>(conn->nPayloadTotal - conn->nPayloadRecv), 0);
    if (!RecvOk(conn, n)) return;
    conn->nPayloadRecv += static_cast<int>(n);
    if (conn->nPayloadRecv < conn->nPayloadTotal) return;
    if (!MarkBusy(conn)) {
        CloseConn(conn);
        return;
    }
    conn->pPayload[conn->nPayloadTotal] = 0;
    ScopedJson reply;
    {
        // Charged from before the parse until the request's tree is gone.
        BudgetHold room;
        if (!room.Acquire(RequestCharge(conn->nPayloadTotal), UPDATE_REQUEST_BUDGET_WAIT_MS)) {
            reply.Reset(CodeReply(kBusyCode));
            // Without it the reply would say the request succeeded.
            if (!reply.Get()) {
                CloseConn(conn);
                return;
            }
        } else {
            ScopedJson request(
                Common_Json_Parse(conn->pPayload + conn->stFrameHead.nExtLen, nullptr, nullptr));
            if (!request.Get()) {
                CloseConn(conn);
                return;
            }
            reply.Reset(HandleRequest(conn, request.Get(), 0));
        }
    }
    SendFramedReply(conn, reply.Get());
    // A framed connection carries one request.
    CloseConn(conn);
}

// Tells the framing from the first four bytes, without taking them.
void DetectStep(UpdateConn *conn, bool peerClosed) {
    char first[4];
    ssize_t n = recv(conn->nSockFd, first, sizeof(first), MSG_PEEK);
    if (!RecvOk(conn, n)) return;
    if (n < static_cast<ssize_t>(sizeof(first))) {
        // Nothing more will come from a peer that has shut its side.
        if (peerClosed) CloseConn(conn);
        else usleep(UPDATE_TCP_DETECT_STEP_MS * 1000);
        return;
    }
    conn->bDetected = 1;
    if (!UpdateFrame_HasMagic(first)) {
        conn->bHttp = 1;
        Common_Http_Init(&conn->stHttp);
        while (HttpStep(conn) && conn->stHttp.nRecvLen > conn->stHttp.nParsePos) {
        }
    }
}

void ReleaseConn(UpdateConn *conn) {
    UpdateServerCfg *server = conn->pServer;
    Unregister(server, conn);
    if (conn->nSockFd >= 0) close(conn->nSockFd);
    Common_Http_Free(&conn->stHttp);
    TIDE_FREE(conn->pPayload);
    TIDE_FREE(conn->pReply);
    TIDE_FREE(conn);
    // The last connection of a flood gives its memory back to the system:
    // the heap would otherwise stay at its peak.
    if (server->nConnCount.fetch_sub(1) == 1 &&
        transport::ProcessBudget().TakePeak() >= UPDATE_MEMORY_RETURN_PEAK)
        Common_Memory_ReturnToSystem();
    server->nThreadCount.fetch_sub(1);
}

// "static_HandleListenInComming": one connection, to its end.
void ConnThread(CommonThreadRec *, void *arg) {
    auto *conn = static_cast<UpdateConn *>(arg);
    UpdateServerCfg *server = conn->pServer;
    while (!conn->bDone && !server->bQuit.load()) {
        int left = RemainingMs(conn->nDeadlineMs);
        if (left == 0) break;  // no complete request in time
        int ev = WaitFd(conn->nSockFd, POLLIN | POLLRDHUP, std::min(left, UPDATE_TCP_POLL_MAX_MS));
        if (ev < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ev == 0) continue;
        if (!(ev & POLLIN)) break;  // error or hang-up with nothing to read
        if (conn->bHttp) {
            // Pipelined requests already buffered are answered in turn.
            while (HttpStep(conn) && conn->stHttp.nRecvLen > conn->stHttp.nParsePos) {
            }
        } else if (conn->pPayload) {
            FramedPayloadStep(conn);
        } else if (!conn->bDetected) {
            DetectStep(conn, (ev & POLLRDHUP) != 0);
        } else {
            FramedHeadStep(conn);
        }
    }
    ReleaseConn(conn);
}

struct Listener {
    UpdateServerCfg *server;
    int64_t logMs;
    int waits;  // pauses with newcomers left in the backlog
    int evicted;
};

// Counts the pauses with newcomers left waiting and the connections
// closed to make room, logged at most once a second so that a flood does
// not flood the log too.
void NoteFull(Listener *l, bool evicted) {
    ++(evicted ? l->evicted : l->waits);
    int64_t now = Common_GetSystemCount64();
    if (now - l->logMs < kFullLogMs) return;
    LOG_WARN("%d connections open: newcomers left waiting for %d ms, %d waiting ones closed to "
             "make room\n",
             UPDATE_TCP_MAX_CONN, l->waits * UPDATE_TCP_FULL_STEP_MS, l->evicted);
    l->logMs = now;
    l->waits = 0;
    l->evicted = 0;
}

// The record of a new connection, listed and counted as live; null (fd
// closed) when memory is short.
UpdateConn *NewConn(UpdateServerCfg *server, int fd) {
    auto *conn = static_cast<UpdateConn *>(TIDE_MALLOC(sizeof(UpdateConn)));
    if (!conn) {
        close(fd);
        return nullptr;
    }
    std::memset(conn, 0, sizeof(*conn));
    conn->nSockFd = fd;
    conn->pServer = server;
    conn->nDeadlineMs = Common_GetSystemCount64() + IdleTimeoutMs(server);
    server->nConnCount.fetch_add(1);
    server->nThreadCount.fetch_add(1);
    Register(server, conn);
    return conn;
}

void AcceptOne(Listener *l, int sock) {
    UpdateServerCfg *server = l->server;
    // At the cap a newcomer takes the place of a connection that has been
    // waiting too long for its request. When every connection is sending
    // or being answered it is left in the listen backlog until one ends:
    // it holds no thread meanwhile, the backlog bounds how many wait, and
    // a burst of real clients is served in turn instead of cut off.
    const int open = server->nConnCount.load();
    if (open >= UPDATE_TCP_MAX_CONN) {
        bool room = open < UPDATE_TCP_MAX_CONN + UPDATE_TCP_EVICT_MARGIN && EvictOne(server);
        NoteFull(l, room);
        if (!room) {
            usleep(UPDATE_TCP_FULL_STEP_MS * 1000);
            return;
        }
    }
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(sock, reinterpret_cast<sockaddr *>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            usleep(kAcceptBackoffMs * 1000);
        return;
    }
    UpdateConn *conn = NewConn(server, fd);
    if (!conn) return;
    conn->nPeerAddr = peer.sin_addr.s_addr;
    // The handle stays here: the thread may end and release conn before
    // the create call returns.
    CommonThreadRec *thread = nullptr;
    if (Common_Thread_Create(&thread, "static_HandleListenInComming", 0, COMMON_THREAD_DETACHED,
                             ConnThread, conn) != 0) {
        Unregister(server, conn);
        server->nConnCount.fetch_sub(1);
        server->nThreadCount.fetch_sub(1);
        close(fd);
        TIDE_FREE(conn);
    }
}

// "Update_Tcp_Start": accepts on every interface.
void ListenThread(CommonThreadRec *, void *arg) {
    auto *server = static_cast<UpdateServerCfg *>(arg);
    Listener l = {server, 0, 0, 0};
    int64_t lastCheck = Common_GetSystemCount64();
    while (!server->bQuit.load()) {
        if (MultiAddrKeepCurrent(server->pTcpSockList, &lastCheck, UPDATE_SOCK_STREAM,
                                 server->nTcpPort, "static_Module_Thread_Listen"))
            continue;
        int sock = -1;
        char dev[UPDATE_SOCK_NAME_LEN];
        int ready = MultiAddrSelect(server->pTcpSockList, &sock, dev);
        if (ready < 0) {
            Common_Sleep(1, 0);
            continue;
        }
        if (ready > 0 && sock >= 0) AcceptOne(&l, sock);
    }
    server->nThreadCount.fetch_sub(1);
}

}  // namespace

int Update_Tcp_ServeSocket(UpdateServerCfg *cfg, int fd) {
    if (!cfg || !cfg->hConnLock) {
        if (fd >= 0) close(fd);
        return -1;
    }
    UpdateConn *conn = NewConn(cfg, fd);
    if (!conn) return -1;
    ConnThread(nullptr, conn);
    return 0;
}

int Update_Tcp_Start(UpdateServerCfg *cfg) {
    if (!cfg || cfg->nTcpPort < 1 || cfg->nTcpPort > 65534) return -1;
    if (!cfg->hConnLock && Common_Lock_Create(&cfg->hConnLock, "Update_Conn_Lock") != 0) return -1;
    if (!cfg->pTcpSockList && Common_DList_Init(&cfg->pTcpSockList, UpdateSockItem_Destroy) != 0)
        return -1;
    MultiAddrCreateAndListen(cfg->pTcpSockList, UPDATE_SOCK_STREAM, cfg->nTcpPort);
    cfg->nThreadCount.fetch_add(1);
    if (Common_Thread_Create(&cfg->hTcpThread, "Update_Tcp_Start", 0, COMMON_THREAD_DETACHED,
                             ListenThread, cfg) != 0) {
        cfg->nThreadCount.fetch_sub(1);
        Common_DList_DeleteAll(cfg->pTcpSockList);
        return -1;
    }
    return 0;
}
