// Socket helpers for the transport tests: real sockets on the loopback
// interface, with time-outs so that a broken server fails a test instead
// of hanging it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/frame.h"

namespace nettest {

// A port that is free for both TCP and UDP right now.
int FreePort();

// A blocking TCP connection to 127.0.0.1:port with a receive time-out.
int ConnectLoopback(int port, int recvTimeoutMs = 5000);

// A UDP socket bound to 127.0.0.1 on an ephemeral port, with a receive
// time-out; its port goes to *port when given.
int UdpSocket(int recvTimeoutMs = 3000, int *port = nullptr);

sockaddr_in Loopback(int port);

bool SendAll(int fd, const std::string &bytes);
// Everything until the peer closes or the time-out of the socket passes.
std::string RecvUntilClose(int fd);
// Exactly n bytes, or fewer if the peer closes or the time-out passes.
std::string RecvExactly(int fd, size_t n);

// A framed message: header (with the given reserved bytes and sequence
// field), extension bytes, then text and its zero.
std::string Frame(const std::string &text, const std::string &ext = "", uint8_t reserved = 0,
                  uint16_t seq = 0, uint32_t reserved2 = 0);
UpdateFrameHead HeadOf(const std::string &bytes);

// A framed reply read from a stream: header and payload (without its zero).
struct FramedReply {
    bool ok = false;
    UpdateFrameHead head = {};
    std::string text;
};
FramedReply ReadFramed(int fd);

// One datagram, or "" after the socket's time-out.
std::string RecvDatagram(int fd, sockaddr_in *from = nullptr);

}  // namespace nettest
