// A read-only TFTP server for one file (RFC 1350, with the option
// extension of RFC 2347 and the blksize, timeout and tsize options of RFC
// 2348 and 2349). It answers read requests for that one name only, each
// transfer from its own ephemeral port, all of them from one thread and
// one open file, so one copy of an upgrade file can feed many cameras at
// once.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tidectl/fd.h"
#include "tidectl/servers/file_server.h"
#include "tidectl/servers/served_file.h"

namespace tidectl {

inline constexpr int kTftpDefaultBlksize = 512;
inline constexpr int kTftpMinBlksize = 8;          // smaller requests leave the default
inline constexpr int kTftpMaxBlksize = 65464;      // the largest RFC 2348 allows
inline constexpr int kTftpDefaultTimeoutMs = 1000; // until a client asks for another
inline constexpr int kTftpMinTimeoutS = 1;         // the timeout option's range
// A longer ask is left out of the OACK (the default holds): a request never
// acknowledged would otherwise hold its slot for 6 x 255 s.
inline constexpr int kTftpMaxTimeoutS = 10;
inline constexpr int kTftpMaxTries = 6;            // sends of one packet before a transfer is given up
inline constexpr int kTftpMaxTransfers = 64;       // at once; more are refused as busy
// At once from one address: a camera fetches once, a few more cover the
// requests of a client that was killed and started again.
inline constexpr int kTftpMaxTransfersPerPeer = 4;
inline constexpr int kTftpMaxRequest = 512;        // a request datagram (RFC 2347's limit)

using TftpPeerStats = ServedPeerStats;

class TftpServer : public FileServer {
public:
    struct Config {
        std::string path;     // the file to serve
        std::string name;     // the one name a client may ask for
        in_addr address{};    // to bind to
        uint16_t port = 0;    // 0: an ephemeral port
        // The only addresses served (the cameras being upgraded); others
        // get no answer at all. Empty: every address.
        std::vector<in_addr> peers;
    };

    TftpServer();
    TftpServer(const TftpServer &) = delete;
    TftpServer &operator=(const TftpServer &) = delete;
    ~TftpServer() override;

    // Opens the file, binds and starts serving; false with *error.
    bool Start(const Config &config, std::string *error);
    // Ends every transfer at once and waits for the thread.
    void Stop() override;

    Kind kind() const override { return Kind::kTftp; }
    uint16_t port() const override { return port_; }
    in_addr address() const override { return config_.address; }
    uint64_t size() const override { return size_; }
    int Active() const { return active_.load(); }
    uint64_t BytesAcked() const { return bytesAcked_.load(); }
    TftpPeerStats Peer(in_addr peer) const override;

private:
    struct Transfer;
    void Loop();
    void OnRequest();
    bool Begin(Transfer &t);
    void OnPacket(Transfer &t);
    void SendCurrent(Transfer &t);
    int ReadBlock(const Transfer &t, uint64_t block, std::vector<char> &buf);
    void Finish(Transfer &t, bool ok, const std::string &why);
    void Account(const Transfer &t, uint64_t bytes);

    Config config_;
    UniqueFd file_;
    uint64_t size_ = 0;
    UniqueFd listen_;
    UniqueFd wake_;  // eventfd: Stop wakes the loop
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> active_{0};
    std::atomic<uint64_t> bytesAcked_{0};  // every transfer, whole blocks acknowledged
    std::vector<std::unique_ptr<Transfer>> transfers_;  // the loop's own
    PeerBook peers_;
};

}  // namespace tidectl
