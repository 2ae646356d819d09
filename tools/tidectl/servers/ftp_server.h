// A read-only FTP server for one file (RFC 959, with SIZE and REST of RFC
// 3659 and EPSV of RFC 2428), passive mode only: what busybox `ftpget`,
// the camera's client, sends to fetch a file. It takes one user and
// password (one-time credentials of one upgrade run) and the cameras'
// addresses only; it never writes, lists or serves any other name. Each
// control connection has a thread of its own, and every transfer is sent
// from one open file with sendfile, so TCP fills the link.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>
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

inline constexpr int kFtpMaxSessions = 64;         // control connections at once; more get 421
inline constexpr int kFtpMaxSessionsPerPeer = 4;   // from one address
inline constexpr size_t kFtpMaxLine = 512;         // a command line, CRLF included
inline constexpr int kFtpIdleMs = 60000;           // a control connection silent this long is closed
inline constexpr int kFtpDataWaitMs = 30000;       // for the client to open the data connection
inline constexpr int kFtpStallMs = 60000;          // a data connection that takes nothing this long: given up
inline constexpr size_t kFtpSendPiece = 1 << 20;   // bytes per sendfile call
inline constexpr int kFtpCredentialBytes = 16;     // random bytes of a one-time password

// A fresh user name and password from the kernel's random source; false
// when it cannot give any (nothing is served then).
bool MakeFtpCredentials(std::string *user, std::string *password);

class FtpServer : public FileServer {
public:
    struct Config {
        std::string path;      // the file to serve
        std::string name;      // the one name a client may ask for
        in_addr address{};     // to bind to, control and data connections alike
        uint16_t port = 0;     // of the control connection; 0: an ephemeral port
        std::string user, password;  // both required
        // The only addresses served (the cameras being upgraded); others
        // are turned away at once. Empty: every address.
        std::vector<in_addr> peers;
    };

    FtpServer();
    FtpServer(const FtpServer &) = delete;
    FtpServer &operator=(const FtpServer &) = delete;
    ~FtpServer() override;

    // Opens the file, binds and starts serving; false with *error.
    bool Start(const Config &config, std::string *error);
    // Ends every session at once and waits for their threads.
    void Stop() override;

    Kind kind() const override { return Kind::kFtp; }
    uint16_t port() const override { return port_; }
    in_addr address() const override { return config_.address; }
    uint64_t size() const override { return size_; }
    ServedPeerStats Peer(in_addr peer) const override;
    const std::string &user() const { return config_.user; }
    const std::string &password() const { return config_.password; }

private:
    struct Session;
    void AcceptLoop();
    void Admit(UniqueFd fd, const sockaddr_in &from);
    void Reap(bool all);
    void Serve(Session &s);
    bool Retrieve(Session &s, const std::string &argument);

    Config config_;
    UniqueFd file_;
    uint64_t size_ = 0;
    UniqueFd listen_;
    UniqueFd wake_;  // eventfd, never read: once Stop writes it, every wait ends
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex sessionsLock_;
    std::list<std::unique_ptr<Session>> sessions_;
    PeerBook peers_;
};

}  // namespace tidectl
