// What the built-in TFTP and FTP servers share: the one file they serve,
// opened once and checked to be a plain file; their listening socket with
// the eventfd that wakes their thread to stop; and the book of what each
// camera was sent, which the progress bar reads from another thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tidectl/fd.h"
#include "tidectl/servers/file_server.h"

namespace tidectl {

// Opens path for reading; false with *error unless it is a plain file.
bool OpenServedFile(const std::string &path, UniqueFd *file, uint64_t *size, std::string *error);
// A non-blocking socket of the type (SOCK_STREAM or SOCK_DGRAM) and the
// eventfd; false with *error.
bool OpenServerSockets(int type, UniqueFd *listen, UniqueFd *wake, std::string *error);

class PeerBook {
public:
    ServedPeerStats Get(in_addr peer) const {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = peers_.find(peer.s_addr);
        return it == peers_.end() ? ServedPeerStats{} : it->second;
    }
    // A transfer to peer begins, offset bytes in (a resumed one).
    void Begin(in_addr peer, uint64_t offset) {
        std::lock_guard<std::mutex> hold(lock_);
        ServedPeerStats &p = peers_[peer.s_addr];
        p.started++;
        p.bytesAcked = offset;
    }
    void Acked(in_addr peer, uint64_t acked) {
        std::lock_guard<std::mutex> hold(lock_);
        peers_[peer.s_addr].bytesAcked = acked;
    }
    void AddAcked(in_addr peer, uint64_t bytes) {
        std::lock_guard<std::mutex> hold(lock_);
        peers_[peer.s_addr].bytesAcked += bytes;
    }
    void End(in_addr peer, bool ok, const std::string &why) {
        std::lock_guard<std::mutex> hold(lock_);
        ServedPeerStats &p = peers_[peer.s_addr];
        if (ok) {
            p.completed++;
        } else {
            p.failed++;
            p.lastError = why;
        }
    }

private:
    mutable std::mutex lock_;
    std::map<uint32_t, ServedPeerStats> peers_;
};

}  // namespace tidectl
