/*
 * Runs the UDP side of the update server on one detached thread that waits on every socket in the
 * UDP socket list and takes in one datagram at a time. Each datagram goes one of two ways, chosen
 * by the frame magic. Framed datagrams pass through the fragment slots, so a request split over
 * several datagrams is reassembled before its JSON is parsed. Other datagrams are treated as HTTP
 * text. Both paths call cfg->pfnRequest and send any reply to the sender, or to the broadcast
 * address when the reply asks for that. Update_Server_Stop relies on nThreadCount reaching zero
 * before it frees the socket lists and fragment slots that this thread uses.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/dlist.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/thread.h"
#include "json/json.h"
#include "transport/io.h"
#include "transport/server.h"
#include "transport/sockset.h"
#include "transport/udp_frag.h"

namespace {

using transport::FragResult;
using transport::ScopedBlock;
using transport::ScopedJson;

// Limited-broadcast destination, used when a reply's /Header/SendType is Broadcast.
constexpr char kBroadcastAddr[] = "255.255.255.255";
// Warnings about empty datagrams are logged at most this often.
constexpr int kEmptyLogMs = 1000;

// Fragment idle times are kept in whole seconds, derived from the millisecond counter that the
// empty-datagram throttle also uses.
int64_t NowSec() { return Common_GetSystemCount64() / 1000; }

bool WantsBroadcast(CommonJson *reply) {
    const char *type = nullptr;
    // A reply without /Header/SendType leaves type null, so it is sent only to the sender; the
    // comparison ignores case.
    Common_Json_GetAttrValue(reply, -1, "/Header/SendType", nullptr, &type, nullptr, nullptr);
    return type && Common_StriCmp(type, "Broadcast") == 0;
}

void DottedPeer(uint32_t peerAddr, char *out, size_t size) {
    const auto *b = reinterpret_cast<const unsigned char *>(&peerAddr);
    std::snprintf(out, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

// Calls the handler the way every datagram does: with the receiving
// interface and a zeroed record that names the server and the sender,
// and for HTTP the body as it came.
CommonJson *CallHandler(const char *ifname, UpdateServerCfg *cfg, CommonJson *request, uint32_t peerAddr,
                        const CommonHttpMsg *http = nullptr) {
    // Without a handler there is never a reply, so neither caller sends anything.
    if (!cfg->pfnRequest) return nullptr;
    // The record lives on this stack frame, so a pointer to it that the handler keeps would dangle
    // once this function returns.
    UpdateConn conn;
    std::memset(&conn, 0, sizeof(conn));
    conn.pServer = cfg;
    conn.nPeerAddr = peerAddr;
    if (http) {
        conn.bHttp = 1;
        conn.pRequestBody = http->pBody;
        conn.nRequestBodyLen = http->nBodyLen;
    }
    ScopedJson reply;
    // The handler stores its reply through Out(); Release passes it to the caller so the guard
    // here does not free it.
    cfg->pfnRequest(ifname, &conn, request, reply.Out(), cfg->pUserData);
    return reply.Release();
}

// A framed request, whole: its reply goes to the sender, or to everyone
// when the reply asks for it.
void AnswerFramed(int sock, const char *ifname, UpdateServerCfg *cfg, uint32_t peerAddr,
                  uint16_t peerPort, CommonJson *request) {
    // request is null when the payload did not parse, and the handler is still called with it.
    ScopedJson reply(CallHandler(ifname, cfg, request, peerAddr));
    if (!reply.Get()) return;
    bool broadcast = WantsBroadcast(reply.Get());
    int len = 0;
    ScopedBlock text(Common_Json_Print(reply.Get(), &len));
    if (!text.Get()) return;
    char dest[32];
    if (broadcast) {
        // bBroadcastSet is set even when setsockopt fails, so the option is tried once per server
        // and a failure is logged only that once.
        if (!cfg->bBroadcastSet) {
            int on = 1;
            int rc = setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
            if (rc != 0) {
                LOG_ERROR("setsockopt =%d.\n", rc);
                std::perror("setsockopt");
            }
            cfg->bBroadcastSet = 1;
        }
        std::snprintf(dest, sizeof(dest), "%s", kBroadcastAddr);
    } else {
        DottedPeer(peerAddr, dest, sizeof(dest));
    }
    // Every reply starts its sequence numbers at 0, which matches the check in Frag_Offer that a
    // split reply's first piece is index 0 and later pieces run on in order. peerPort is in
    // network order and Update_udp_SendPkt applies htons, hence ntohs. len + 1 sends the printed
    // text's terminating zero too.
    int seq = 0;
    Update_udp_SendPkt(sock, dest, ntohs(peerPort), 1, 0, &seq, text.Get(), len + 1);
}

// One send of a datagram; a full socket buffer gets a short wait, so that
// a long reply's pieces are not lost to a burst.
ssize_t SendDatagram(int sock, const char *data, size_t length, const sockaddr_in &to) {
    // There are at most two sends: only a first EAGAIN or EWOULDBLOCK gets one wait, and the
    // second result is returned whatever it is.
    for (int attempt = 0;; ++attempt) {
        ssize_t n = sendto(sock, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
                           sizeof(to));
        if (n >= 0 || attempt > 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        transport::WaitFd(sock, POLLOUT, UPDATE_TCP_SEND_STEP_MS);
    }
}

struct UdpThreadState {
    UpdateServerCfg *server;
    // Millisecond time of the last empty-datagram warning. It starts at 0, so the first warning is
    // always logged.
    int64_t emptyLogMs;
};

void ReceiveOne(UdpThreadState *st, int sock, const char *ifname, char *buf) {
    sockaddr_in from;
    socklen_t fromLen = sizeof(from);
    std::memset(&from, 0, sizeof(from));
    // buf holds UPDATE_UDP_RECV_SIZE + 1 bytes, so n never exceeds the room left for the
    // terminating zero written below.
    ssize_t n = recvfrom(sock, buf, UPDATE_UDP_RECV_SIZE, 0, reinterpret_cast<sockaddr *>(&from),
                         &fromLen);
    if (n < 0) {
        // A datagram that vanished between the wait and the receive (a bad
        // checksum) is no reason to stop answering.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        LOG_ERROR("nRet = %d %d<%s>\n", static_cast<int>(n), errno, std::strerror(errno));
        // Any other receive error is logged, and the thread pauses before it tries again.
        Common_Sleep(1, 0);
        return;
    }
    if (n == 0) {
        // Empty datagrams cost nothing: a peer must not be able to put the
        // server to sleep by sending them.
        int64_t now = Common_GetSystemCount64();
        if (now - st->emptyLogMs >= kEmptyLogMs) {
            LOG_WARN("recvfrom return 0!\n");
            st->emptyLogMs = now;
        }
        return;
    }
    // Non-empty datagrams shorter than 4 bytes are dropped without a reply.
    if (n < 4) return;
    // The zero keeps any text read of the datagram inside what was received.
    buf[n] = 0;
    int len = static_cast<int>(n);
    if (UpdateFrame_HasMagic(buf))
        deal_udp_data(sock, ifname, st->server, from.sin_addr.s_addr, from.sin_port, buf, len);
    else
        deal_udp_http_data(sock, ifname, st->server, from.sin_addr.s_addr, from.sin_port, buf,
                           len);
}

// "Update_Udp_Start_V2": every datagram, one at a time.
void UdpThread(CommonThreadRec *, void *arg) {
    auto *server = static_cast<UpdateServerCfg *>(arg);
    UdpThreadState st = {server, 0};
    ScopedBlock buf;
    int64_t lastCheck = Common_GetSystemCount64();
    // Each pass checks bQuit, so a wait that times out (ready == 0) lets the thread notice a stop
    // request.
    while (!server->bQuit.load()) {
        // When this returns true, the pass starts over without waiting on the sockets.
        if (MultiAddrKeepCurrent(server->pUdpSockList, &lastCheck, UPDATE_SOCK_DGRAM,
                                 server->nUdpPort, "static_Module_Thread_Udp_Recv"))
            continue;
        int sock = -1;
        char dev[UPDATE_SOCK_NAME_LEN] = {};
        int ready = MultiAddrSelect(server->pUdpSockList, &sock, dev);
        if (ready < 0) {
            Common_Sleep(1, 0);
            continue;
        }
        if (ready == 0 || sock < 0) continue;
        // The receive buffer is allocated on the first ready socket and kept for the thread's
        // life. If allocation fails, the thread pauses and tries again on a later pass.
        if (!buf.Get()) {
            buf.Reset(static_cast<char *>(TIDE_MALLOC(UPDATE_UDP_RECV_SIZE + 1)));
            if (!buf.Get()) {
                Common_Sleep(1, 0);
                continue;
            }
        }
        ReceiveOne(&st, sock, dev, buf.Get());
    }
    // This is the thread's last touch of cfg. Update_Server_Stop waits for the count to reach zero
    // before it frees anything.
    server->nThreadCount.fetch_sub(1);
}

}  // namespace

// Sends data to addr:port as one framed datagram, or as numbered pieces with a fragment extension
// when it does not fit. It returns the result of the last send, or -1 for bad arguments.
int Update_udp_SendPkt(int sock, const char *addr, int port, int replyFlag, uint16_t value,
                       int *seq, const char *data, int length) {
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (!addr || !data || length < 0 || inet_pton(AF_INET, addr, &to.sin_addr) != 1) return -1;
    // Ceiling division: a length of two and a half times UPDATE_UDP_FRAG_DATA gives 3 pieces. The
    // count must fit the 16-bit piece index.
    const int pieces = (length + UPDATE_UDP_FRAG_DATA - 1) / UPDATE_UDP_FRAG_DATA;
    if (pieces > 0xFFFF) return -1;

    char pkt[UPDATE_UDP_PKT_MAX];
    UpdateFrameHead head = {};
    head.nMagic = UPDATE_FRAME_MAGIC;
    head.nReserved2 = value;
    const uint16_t flag = replyFlag ? UPDATE_FRAME_REPLY_FLAG : 0;
    // Numbering continues from *seq, and the next number is written back at the end, so
    // consecutive calls on one counter never reuse a number before it wraps within
    // UPDATE_FRAME_SEQ_MASK.
    int counter = seq ? *seq : 0;
    auto nextSeq = [&counter, flag] {
        auto s = static_cast<uint16_t>(flag | (counter & UPDATE_FRAME_SEQ_MASK));
        counter = (counter + 1) & UPDATE_FRAME_SEQ_MASK;
        return s;
    };
    auto logFailure = [&](ssize_t rc) {
        if (rc <= 0)
            LOG_ERROR("nLen = %d nRet = %d %d<%s>\n", length, static_cast<int>(rc), errno,
                      std::strerror(errno));
    };

    ssize_t last = -1;
    // A payload that fits keeps nExtLen at 0, and Frag_Offer on the receiving side answers such a
    // datagram as kNotFragment.
    if (length + UPDATE_FRAME_HEAD_LEN <= UPDATE_UDP_PKT_MAX) {
        head.nSeq = nextSeq();
        head.nLength = length;
        std::memcpy(pkt, &head, sizeof(head));
        std::memcpy(pkt + sizeof(head), data, static_cast<size_t>(length));
        last = SendDatagram(sock, pkt, sizeof(head) + static_cast<size_t>(length), to);
        logFailure(last);
    } else {
        head.nExtLen = UPDATE_FRAG_EXT_LEN;
        // The leading 1 satisfies the nFirst check in ReadPiece, and the total is the whole length
        // that the receiver allocates. nIndex is set for each piece.
        UpdateFragExt ext = {1, static_cast<uint32_t>(length), static_cast<uint16_t>(pieces), 0};
        for (int i = 0; i < pieces; ++i) {
            const int offset = i * UPDATE_UDP_FRAG_DATA;
            // Only the last piece can be short: for a length of 2 × UPDATE_UDP_FRAG_DATA + 10,
            // piece 2 carries 10 bytes.
            const int piece = std::min(UPDATE_UDP_FRAG_DATA, length - offset);
            head.nSeq = nextSeq();
            head.nLength = piece;
            ext.nIndex = static_cast<uint16_t>(i);
            std::memcpy(pkt, &head, sizeof(head));
            std::memcpy(pkt + sizeof(head), &ext, sizeof(ext));
            std::memcpy(pkt + sizeof(head) + sizeof(ext), data + offset, static_cast<size_t>(piece));
            last = SendDatagram(sock, pkt, sizeof(head) + sizeof(ext) + static_cast<size_t>(piece),
                                to);
            logFailure(last);
        }
    }
    if (seq) *seq = counter;
    // Failed sends of earlier pieces are only logged; the caller sees only the result of the final
    // send.
    return static_cast<int>(last);
}

int deal_udp_data(int sock, const char *ifname, UpdateServerCfg *cfg, uint32_t peerAddr,
                  uint16_t peerPort, const char *data, int length) {
    if (!cfg || !data || length < UPDATE_FRAME_HEAD_LEN || !UpdateFrame_HasMagic(data)) return -1;
    UpdateFrameHead head;
    std::memcpy(&head, data, sizeof(head));
    const int64_t now = NowSec();
    // Expiry runs before the offer, so a sender whose slot went idle too long starts fresh instead
    // of continuing stale data.
    transport::Frag_Expire(cfg, now);
    UpdateConn *whole = nullptr;
    switch (transport::Frag_Offer(cfg, peerAddr, peerPort, head, data, length, now, &whole)) {
    case FragResult::kConsumed:
        return 0;
    case FragResult::kComplete: {
        // A request that came in pieces is answered like any other.
        ScopedJson request(Common_Json_Parse(whole->pPayload, nullptr, nullptr));
        // The parse reads pPayload, so the slot can be released only after it.
        transport::Frag_Release(whole);
        AnswerFramed(sock, ifname, cfg, peerAddr, peerPort, request.Get());
        return 0;
    }
    case FragResult::kNotFragment:
        break;
    }
    // The payload runs to the end of the datagram; a copy makes sure the
    // parser stops there.
    const int payload = length - UPDATE_FRAME_HEAD_LEN;
    // The frame's nLength is not used here. For a datagram that is only a header, payload is 0 and
    // an empty string is parsed.
    ScopedBlock text(static_cast<char *>(TIDE_MALLOC(payload + 1)));
    if (!text.Get()) return -1;
    std::memcpy(text.Get(), data + UPDATE_FRAME_HEAD_LEN, static_cast<size_t>(payload));
    text.Get()[payload] = 0;
    ScopedJson request(Common_Json_Parse(text.Get(), nullptr, nullptr));
    AnswerFramed(sock, ifname, cfg, peerAddr, peerPort, request.Get());
    return 0;
}

int deal_udp_http_data(int sock, const char *ifname, UpdateServerCfg *cfg, uint32_t peerAddr,
                       uint16_t peerPort, const char *data, int length) {
    if (!cfg || !data || length < 1) return -1;
    ScopedJson request;
    ScopedJson reply;
    {
        CommonHttpMsg msg;
        Common_Http_Init(&msg);
        // Used as far as it parsed: a datagram need not end its header block.
        bool ok = Common_Http_Parse(data, length, &msg) >= 0 &&
                  Common_Http_Http2Json(&msg, request.Out()) == 0;
        // The handler runs only when the datagram parses and converts. It must run before
        // Common_Http_Free, because the body pointer it receives belongs to msg.
        if (ok) reply.Reset(CallHandler(ifname, cfg, request.Get(), peerAddr, &msg));
        Common_Http_Free(&msg);
        if (!ok) return -1;
    }
    if (!reply.Get()) return 0;

    CommonHttpMsg out;
    Common_Http_Init(&out);
    int len = 0;
    const char *text = Common_Http_Json2Http(reply.Get(), &out) == 0
                           ? Common_Http_Http2String(&out, &len)
                           : nullptr;
    char dest[32];
    bool send = text != nullptr;
    // Unlike the framed path, this path sets SO_BROADCAST (and SO_REUSEADDR) on every broadcast
    // reply, and a failure of either setsockopt cancels the send.
    if (send && WantsBroadcast(reply.Get())) {
        LOG_DEBUG("bBroadcast=%d\n", 1);
        int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
            std::printf("setsockopt SO_BROADCAST error:%d, %s\n", errno, std::strerror(errno));
            send = false;
        } else if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            send = false;
        }
        std::snprintf(dest, sizeof(dest), "%s", kBroadcastAddr);
    } else if (send) {
        LOG_DEBUG("bBroadcast=%d\n", 0);
        DottedPeer(peerAddr, dest, sizeof(dest));
    }
    if (send) {
        LOG_DEBUG("sendto socketfd=%d,szIPv4=%s\n", sock, dest);
        sockaddr_in to;
        std::memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        // peerPort arrives straight from recvfrom in network order, so it is stored without htons.
        to.sin_port = peerPort;
        inet_pton(AF_INET, dest, &to.sin_addr);
        // An HTTP reply goes out as one unframed datagram, with no splitting.
        ssize_t rc = SendDatagram(sock, text, static_cast<size_t>(len), to);
        if (rc <= 0)
            LOG_ERROR("nRet = %d %d<%s>\n", static_cast<int>(rc), errno, std::strerror(errno));
    }
    Common_Http_Free(&out);
    return 0;
}

int Update_Udp_Start_V2(UpdateServerCfg *cfg) {
    // Only ports 1 to 65534 are accepted.
    if (!cfg || cfg->nUdpPort < 1 || cfg->nUdpPort > 65534) return -1;
    if (!cfg->pUdpSockList && Common_DList_Init(&cfg->pUdpSockList, UpdateSockItem_Destroy) != 0)
        return -1;
    MultiAddrCreateAndListen(cfg->pUdpSockList, UPDATE_SOCK_DGRAM, cfg->nUdpPort);
    // The count is raised before the thread exists, so a concurrent Update_Server_Stop cannot see
    // zero while the thread is starting. A failed create undoes it and empties the socket list.
    cfg->nThreadCount.fetch_add(1);
    if (Common_Thread_Create(&cfg->hUdpThread, "Update_Udp_Start_V2", 0, COMMON_THREAD_DETACHED,
                             UdpThread, cfg) != 0) {
        cfg->nThreadCount.fetch_sub(1);
        Common_DList_DeleteAll(cfg->pUdpSockList);
        return -1;
    }
    return 0;
}

int Update_Server_Stop(UpdateServerCfg *cfg, int timeoutMs) {
    if (!cfg) return -1;
    // The function polls every 10 ms until every thread has left or the deadline passes. If a
    // thread remains, it returns -1 and frees nothing.
    cfg->bQuit.store(1);
    const int64_t deadline = Common_GetSystemCount64() + timeoutMs;
    while (cfg->nThreadCount.load() > 0 && transport::RemainingMs(deadline) > 0) usleep(10000);
    if (cfg->nThreadCount.load() > 0) return -1;
    if (cfg->pTcpSockList) Common_DList_Destroy(&cfg->pTcpSockList);
    if (cfg->pUdpSockList) Common_DList_Destroy(&cfg->pUdpSockList);
    transport::Frag_ReleaseAll(cfg);
    if (cfg->hConnLock) Common_Lock_Destroy(&cfg->hConnLock);
    cfg->hTcpThread = nullptr;
    cfg->hUdpThread = nullptr;
    // Clearing the flag lets the same cfg be started again.
    cfg->bQuit.store(0);
    return 0;
}
