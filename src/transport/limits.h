// Every bound of the transport in one place. The wire values (ports,
// header sizes, datagram sizes, poll steps) are what peers expect; the
// caps are ours, chosen so that no legitimate tool reaches them and so
// that a camera with a few MB of free memory survives a flood of
// connections or garbage on a hostile LAN.
#pragma once

// Socket sets.
inline constexpr int UPDATE_TCP_BACKLOG = 20;
// Interfaces watched by one server; more are left unserved.
inline constexpr int UPDATE_SOCKSET_MAX = 32;
// How often a server thread compares its sockets with the interfaces,
// and how long one wait on the set lasts.
inline constexpr int UPDATE_SOCKSET_CHECK_MS = 1000;
inline constexpr int UPDATE_SOCKSET_WAIT_MS = 1000;

// TCP connections.
// Connection threads alive at once. At the cap a new connection takes the
// place of the oldest one that has waited UPDATE_TCP_EVICT_QUIET_MS or
// more for its request (silent peers cannot lock the service out); when
// there is none, because every connection is sending its request or
// being answered, the newcomer stays in the listen backlog (checked every
// UPDATE_TCP_FULL_STEP_MS) until a connection ends, holding no thread.
inline constexpr int UPDATE_TCP_MAX_CONN = 32;
inline constexpr int UPDATE_TCP_EVICT_QUIET_MS = 500;
inline constexpr int UPDATE_TCP_FULL_STEP_MS = 10;
// Connections that may still be closing after they made room, on top of
// the cap.
inline constexpr int UPDATE_TCP_EVICT_MARGIN = 8;
// A connection must complete a request within this time of opening (or of
// its previous reply, when kept alive), or it is closed.
inline constexpr int UPDATE_TCP_IDLE_TIMEOUT_MS = 10000;
// A reply the peer does not read within this time is abandoned.
inline constexpr int UPDATE_TCP_SEND_TIMEOUT_MS = 10000;
// One wait for writability while a reply is pending.
inline constexpr int UPDATE_TCP_SEND_STEP_MS = 100;
// Pause before looking again at a connection that has sent fewer bytes
// than the framing can be told from.
inline constexpr int UPDATE_TCP_DETECT_STEP_MS = 10;
// Longest a connection thread waits before it looks at the stop request.
inline constexpr int UPDATE_TCP_POLL_MAX_MS = 500;

// Framed JSON. Payload plus extension bytes, checked before anything is
// allocated: requests of the API are a few hundred bytes, core-service
// replies a few KB.
inline constexpr int UPDATE_FRAME_MAX_REQUEST = 16 * 1024;
inline constexpr int UPDATE_FRAME_MAX_REPLY = 64 * 1024;

// Memory of requests being answered over TCP, one account for the whole
// process (transport/budget.h): the text of each request and the most
// its parsed tree can take, reserved before parsing. The account holds
// this many of the largest requests at once (UPDATE_REQUEST_BUDGET, about
// 2.6 MB on the camera); bodies still being received are bounded by the
// connection cap instead (UPDATE_TCP_MAX_CONN + UPDATE_TCP_EVICT_MARGIN
// times UPDATE_FRAME_MAX_REQUEST).
inline constexpr int UPDATE_REQUEST_BUDGET_LARGEST = 1;
// Once every TCP connection has closed, the allocator's free pages go
// back to the system if the requests held at least this much at once
// since the last time (Common_Memory_ReturnToSystem).
inline constexpr int UPDATE_MEMORY_RETURN_PEAK = 512 * 1024;
// How long a request waits in line for room before it is refused with
// code -5 (HTTP 503) and its connection closed.
inline constexpr int UPDATE_REQUEST_BUDGET_WAIT_MS = 2000;

// UDP.
inline constexpr int UPDATE_UDP_RECV_SIZE = 1600;
// Largest datagram sent, header included: fits an Ethernet frame without
// IP fragmentation.
inline constexpr int UPDATE_UDP_PKT_MAX = 1400;
// Data bytes per fragment: the datagram less header and extension.
inline constexpr int UPDATE_UDP_FRAG_DATA = 1372;
// Reassembly of requests split over several datagrams.
inline constexpr int UPDATE_UDP_FRAG_SLOTS = 8;
inline constexpr int UPDATE_UDP_FRAG_IDLE_SEC = 60;
inline constexpr int UPDATE_UDP_FRAG_MAX_TOTAL = 16 * 1024;

// Local service client.
inline constexpr int UPDATE_REQUIRE_KEEPIDLE_SEC = 60;
inline constexpr int UPDATE_REQUIRE_KEEPINTVL_SEC = 15;
inline constexpr int UPDATE_REQUIRE_KEEPCNT = 4;
