// What the upgrade sees of a built-in file server, TFTP or FTP: where it
// listens, the file's size, and what it did for each camera, which the
// progress bar follows (the PC knows what it sent before the camera says
// how much arrived).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace tidectl {

// What a server did for one peer address (all its transfers).
struct ServedPeerStats {
    uint64_t bytesAcked = 0;  // the peer confirmed, of the transfer in progress or the last one
    int started = 0;
    int completed = 0;
    int failed = 0;
    std::string lastError;  // why the last transfer failed
};

class FileServer {
public:
    enum class Kind { kTftp, kFtp };
    virtual ~FileServer() = default;
    virtual Kind kind() const = 0;
    virtual in_addr address() const = 0;
    virtual uint16_t port() const = 0;
    virtual uint64_t size() const = 0;
    virtual ServedPeerStats Peer(in_addr peer) const = 0;
    virtual void Stop() = 0;
};

}  // namespace tidectl
