// The request servers: TCP (HTTP/1.1 or framed JSON, one thread per
// connection) and UDP (HTTP or framed JSON in datagrams, one thread),
// both on every local IPv4 interface, both handing each request to one
// handler as a JSON envelope and sending its reply back in the request's
// framing.
//
// The handler contract (UpdateRequestProc):
//   ifname   the interface the request arrived on (UDP), null for TCP;
//   conn     the connection record; for UDP a zeroed record whose only set
//            field is pServer;
//   request  the request envelope; for framed JSON the payload exactly as
//            received; null when a framed datagram's payload is not JSON;
//   reply    where the reply envelope goes; null on entry;
//   userData the server's pUserData.
// A result of 0 means the handler answered, with *reply set or left null.
// The transport owns both envelopes after the call: it deletes the request
// and, once sent, the reply. Over TCP a non-zero result is answered with
// {"Header":{"Code":-6}} (HTTP 400); a null reply with
// {"Header":{"Code":0}} over framed JSON and with 400 over HTTP. A TCP
// request that finds no room in the process's request budget within
// UPDATE_REQUEST_BUDGET_WAIT_MS never reaches the handler: it is answered
// with {"Header":{"Code":-5}} (HTTP 503) and its connection closed. Over UDP
// the result is ignored and a null reply sends nothing. The reply's
// "Header/SendType" "Broadcast" makes the UDP server answer to
// 255.255.255.255. TCP calls come from several connection threads at
// once, UDP calls from the one UDP thread: the handler must be safe to run
// concurrently with itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/thread.h"
#include "http/http.h"
#include "transport/frame.h"
#include "transport/limits.h"

// A request is no larger over HTTP than framed.
static_assert(COMMON_HTTP_MAX_CONTENT_LENGTH == UPDATE_FRAME_MAX_REQUEST);

struct CommonDLinkList;
struct CommonJson;
struct CommonThreadRec;
struct UpdateConn;

using UpdateRequestProc = int (*)(const char *ifname, UpdateConn *conn, CommonJson *request,
                                  CommonJson **reply, void *userData);

// One record for both servers, filled by the process entry before either
// starts; every field not set there must be zero (value-initialise it).
struct UpdateServerCfg {
    int32_t nTcpPort;
    CommonDLinkList *pTcpSockList;
    CommonThreadRec *hTcpThread;
    int32_t nUdpPort;
    int32_t bBroadcastSet;  // the UDP thread's own
    CommonDLinkList *pUdpSockList;
    CommonThreadRec *hUdpThread;
    UpdateRequestProc pfnRequest;
    void *pUserData;
    // Reassembly of framed requests split over datagrams; the UDP
    // thread's own.
    UpdateConn *pFragSlot[UPDATE_UDP_FRAG_SLOTS];
    int32_t nFragSlotNum;

    // Time-outs of a TCP connection; 0 takes UPDATE_TCP_IDLE_TIMEOUT_MS and
    // UPDATE_TCP_SEND_TIMEOUT_MS. Tests shorten them.
    int32_t nIdleTimeoutMs;
    int32_t nSendTimeoutMs;

    // Bookkeeping of the running servers.
    std::atomic<int> nConnCount;    // live TCP connection threads
    // Live TCP connections, oldest first, so that one waiting for input
    // can be closed to make room at the cap. Made by Update_Tcp_Start.
    CommonLock *hConnLock;
    UpdateConn *pConnHead TIDE_GUARDED_BY(hConnLock);
    UpdateConn *pConnTail TIDE_GUARDED_BY(hConnLock);
    std::atomic<int> nThreadCount;  // every live thread of the servers
    std::atomic<int> bQuit;         // set by Update_Server_Stop
};

// One record per TCP connection (and per UDP request or reassembly slot).
struct UpdateConn {
    int32_t bDone;    // the connection is to be closed
    int32_t nSockFd;  // -1 once closed
    // Framed JSON: extension bytes and payload being received.
    char *pPayload;
    int32_t nPayloadRecv;
    int32_t nPayloadTotal;  // payload length plus extension length
    // Framed JSON: reply not yet fully sent.
    char *pReply;
    int32_t nReplySent;
    int32_t nReplyLen;
    UpdateFrameHead stFrameHead;  // the request's header, reused for the reply
    int32_t nFrameHeadLen;        // header bytes received (or, replying, sent)
    UpdateServerCfg *pServer;
    int32_t bHttp;
    int32_t bDetected;
    CommonHttpMsg stHttp;
    // The body of the HTTP request being answered, as it came (bHttp set),
    // for the handler to check a digest against; borrowed for the call.
    const char *pRequestBody;
    int32_t nRequestBodyLen;
    // The sender (TCP: the peer), in network byte order.
    uint32_t nPeerAddr;
    uint16_t nPeerPort;
    // UDP reassembly: next expected piece, and when the last one came
    // (monotonic seconds).
    uint16_t nFragNextSeq;
    int32_t nFragNextIndex;
    int64_t nFragLastSec;
    CommonThreadRec *hThread;
    // When the connection must have completed its request (monotonic ms).
    int64_t nDeadlineMs;
    // The server's list of connections, under its hConnLock (which also
    // guards every change of nSockFd while listed): a complete request
    // (bBusy, set in one step with the check for bEvicted as soon as it is
    // received whole) is never cut; a connection chosen to make room is
    // marked bEvicted.
    UpdateConn *pConnPrev;
    UpdateConn *pConnNext;
    int32_t bBusy;
    int32_t bEvicted;
};

// Starts the TCP server on nTcpPort: one listener thread and one thread
// per connection, for the life of the process. 0, or -1 for a port
// outside 1..65534 or a thread that cannot be started.
int Update_Tcp_Start(UpdateServerCfg *cfg);

// Serves one connected stream socket on the calling thread, as a
// connection thread serves an accepted one (framing detected, requests
// answered, time-outs kept), and closes it at its end. 0, or -1 when cfg
// has no connection lock or the record cannot be made (fd then closed).
// For the fuzz targets and tests that drive the framing over a socket
// pair; the server itself accepts with Update_Tcp_Start.
int Update_Tcp_ServeSocket(UpdateServerCfg *cfg, int fd);

// Starts the UDP server on nUdpPort: one thread for the life of the
// process. 0, or -1 for a port outside 1..65534 or a thread that cannot be
// started. Called before Update_Tcp_Start.
int Update_Udp_Start_V2(UpdateServerCfg *cfg);

// Sends data as framed JSON to addr:port (dotted IPv4, host-order port):
// one datagram when it fits UPDATE_UDP_PKT_MAX, else pieces of
// UPDATE_UDP_FRAG_DATA bytes with the fragment extension. replyFlag (0 or
// 1) goes to bit 15 of the sequence field, value to header bytes 12-13;
// each datagram takes *seq (0 when seq is null) and increments it,
// wrapping from 32767 to 0. Returns the result of the last send, negative
// on failure.
int Update_udp_SendPkt(int sock, const char *addr, int port, int replyFlag, uint16_t value,
                       int *seq, const char *data, int length);

// One framed or one HTTP datagram, as the UDP thread hands them on:
// receiving socket and interface, server, sender address and port in
// network byte order, the datagram. Results are not used.
int deal_udp_data(int sock, const char *ifname, UpdateServerCfg *cfg, uint32_t peerAddr,
                  uint16_t peerPort, const char *data, int length);
int deal_udp_http_data(int sock, const char *ifname, UpdateServerCfg *cfg, uint32_t peerAddr,
                       uint16_t peerPort, const char *data, int length);

// Ends the servers started on cfg: waits (up to timeoutMs) for their
// threads, connection threads included, to end, then releases the socket
// sets and reassembly slots. 0, or -1 if threads were still running. The
// camera's agent never stops its servers; tests and host tools do.
int Update_Server_Stop(UpdateServerCfg *cfg, int timeoutMs);
