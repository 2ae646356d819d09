/*
 * Serves one file read-only over FTP in passive mode to clients that log in with the configured
 * user and password. Start binds the control socket, and AcceptLoop then admits connections into
 * sessions_, giving each Session its own thread that runs Serve. Serve reads command lines and
 * hands RETR to Retrieve, which streams the file with sendfile and records progress in peers_. All
 * waits also poll the wake eventfd, so one write by Stop ends every loop, after which the accept
 * thread and then each session thread are joined.
 */
#include "tidectl/servers/ftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "tidectl/cameras/wire.h"

namespace tidectl {

namespace {

// Each pass of the final drain loop in Retrieve sleeps this long before reading the send queue
// again.
constexpr int kDrainPollMs = 2;  // between two looks at what the peer has yet to acknowledge (the 226 waits for it)
constexpr const char *kUserPrefix = "cam";

// kStop covers both Stop having been called and a poll failure other than EINTR.
enum class Ready { kYes, kTimeout, kStop };

// Waits for events on fd, or for Stop (wake readable), up to ms.
Ready Wait(int fd, short events, int wake, int ms) {
    // The wake fd is slot 0 so that a stop wins even when fd is also ready. With fd < 0 only wake
    // is polled, which makes this a plain interruptible sleep.
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
    const int n = ::poll(fds, fd >= 0 ? 2 : 1, ms);
    if (n < 0 && errno != EINTR) return Ready::kStop;
    if (n > 0 && (fds[0].revents & POLLIN)) return Ready::kStop;
    return n > 0 ? Ready::kYes : Ready::kTimeout;
}

// Writes all of text to a non-blocking socket, waiting up to kFtpIdleMs whenever the buffer is
// full. It returns false on stop, on that timeout, or on a send error. MSG_NOSIGNAL turns a closed
// peer into an error instead of SIGPIPE.
bool SendAll(int fd, std::string_view text, int wake) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n > 0) {
            text.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (Wait(fd, POLLOUT, wake, kFtpIdleMs) != Ready::kYes) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Compares in time that does not depend on where the texts differ.
bool SameSecret(const std::string &a, const std::string &b) {
    // A length mismatch alone forces a false result. The loop still runs over the longer length,
    // padding the shorter text with zeros, so "ab" against "abc" takes three steps and gives
    // false.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

// Two lowercase digits per byte, high nibble first: 0x3f becomes "3f".
std::string Hex(const unsigned char *bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xf]);
    }
    return out;
}

bool RandomBytes(unsigned char *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Only the IPv4 address is compared, not the port, so all connections from one host count as the
// same peer.
bool SameAddress(const sockaddr_in &a, const sockaddr_in &b) { return a.sin_addr.s_addr == b.sin_addr.s_addr; }

}  // namespace

// Draws kFtpCredentialBytes + 4 random bytes. The first 4 form the user name, "cam" plus 8 hex
// digits, and the rest form a password of 32 hex digits.
bool MakeFtpCredentials(std::string *user, std::string *password) {
    unsigned char bytes[kFtpCredentialBytes + 4];
    if (!RandomBytes(bytes, sizeof bytes)) return false;
    *user = kUserPrefix + Hex(bytes, 4);
    *password = Hex(bytes + 4, kFtpCredentialBytes);
    return true;
}

// Per-connection state, written only by its own thread, except done, which Reap reads from the
// accept thread.
struct FtpServer::Session {
    UniqueFd control;
    sockaddr_in peer{};
    in_addr local{};  // the address the client reached, offered for data connections
    std::thread thread;
    std::atomic<bool> done{false};
    std::string pending;  // received bytes after the last whole line
    std::string user;
    bool loggedIn = false;
    bool binary = false;
    // Offset from REST, consumed by the next RETR.
    uint64_t rest = 0;
    UniqueFd passive;  // listening for the next data connection
};

FtpServer::FtpServer() = default;
FtpServer::~FtpServer() { Stop(); }

// config_ is stored before any check, so address() reports the configured address even after a
// failed start.
bool FtpServer::Start(const Config &config, std::string *error) {
    config_ = config;
    if (config.user.empty() || config.password.empty()) {
        *error = "the FTP server needs a user and a password";
        return false;
    }
    if (!OpenServedFile(config.path, &file_, &size_, error) ||
        !OpenServerSockets(SOCK_STREAM, &listen_, &wake_, error))
        return false;
    // SO_REUSEADDR lets a restart bind a port whose old connections are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at = Endpoint(config.address, config.port);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        ::listen(listen_.get(), kFtpMaxSessions) != 0) {
        *error = "cannot serve FTP on " + AddressText(config.address) + ":" + std::to_string(config.port) + ": " +
                 std::strerror(errno);
        return false;
    }
    // With port 0 the kernel picked the port, so the real one is read back for port().
    socklen_t len = sizeof at;
    getsockname(listen_.get(), reinterpret_cast<sockaddr *>(&at), &len);
    port_ = ntohs(at.sin_port);
    stopping_ = false;
    thread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// Does nothing unless Start launched the thread. The eventfd is never read, so it stays readable
// and every later Wait returns kStop. The accept thread is joined before Reap(true), so sessions_
// is no longer touched by AcceptLoop while the session threads are joined.
void FtpServer::Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    Reap(true);
    listen_.reset();
    file_.reset();
}

ServedPeerStats FtpServer::Peer(in_addr peer) const { return peers_.Get(peer); }

void FtpServer::AcceptLoop() {
    while (!stopping_.load()) {
        // Finished sessions are joined at least this often.
        const Ready r = Wait(listen_.get(), POLLIN, wake_.get(), 1000);
        Reap(false);
        if (r == Ready::kStop) break;
        if (r != Ready::kYes) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        UniqueFd fd(::accept4(listen_.get(), reinterpret_cast<sockaddr *>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd.valid()) Admit(std::move(fd), from);
    }
}

// Runs on the accept thread, which is the only thread that changes sessions_. A refusal is a
// single send without waiting for buffer space.
void FtpServer::Admit(UniqueFd fd, const sockaddr_in &from) {
    auto refuse = [&fd](std::string_view why) { ::send(fd.get(), why.data(), why.size(), MSG_NOSIGNAL); };
    if (!config_.peers.empty() &&
        std::none_of(config_.peers.begin(), config_.peers.end(),
                     [&from](const in_addr &a) { return a.s_addr == from.sin_addr.s_addr; }))
        return refuse("421 This server does not serve your address.\r\n");
    // The per-address count includes sessions that have finished but are not yet reaped.
    const auto fromPeer = std::count_if(sessions_.begin(), sessions_.end(),
                                        [&from](const auto &s) { return SameAddress(s->peer, from); });
    if (static_cast<int>(sessions_.size()) >= kFtpMaxSessions || fromPeer >= kFtpMaxSessionsPerPeer)
        return refuse("421 Too many connections.\r\n");
    auto session = std::make_unique<Session>();
    session->control = std::move(fd);
    session->peer = from;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The local address the client reached. PASV offers data ports on this same address, which
    // matters when the bound address is a wildcard.
    getsockname(session->control.get(), reinterpret_cast<sockaddr *>(&local), &len);
    session->local = local.sin_addr;
    // The raw pointer stays valid because the list owns the Session and erases it only in Reap,
    // after joining this thread.
    Session *s = session.get();
    sessions_.push_back(std::move(session));
    s->thread = std::thread([this, s] {
        Serve(*s);
        // The thread closes its own sockets before setting done. The client sees the close at
        // once, not when the session is reaped.
        s->control.reset();
        s->passive.reset();
        s->done = true;
    });
}

void FtpServer::Reap(bool all) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (all || (*it)->done.load()) {
            (*it)->thread.join();
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

// Handles one control connection until QUIT, a failed reply, a wrong password, idleness, an
// over-long line or a stop. Only USER, PASS, QUIT, SYST, FEAT and NOOP work before login.
void FtpServer::Serve(Session &s) {
    const int wake = wake_.get();
    auto reply = [&](std::string_view text) {
        std::string line(text);
        line += "\r\n";
        return SendAll(s.control.get(), line, wake);
    };
    if (!reply("220 tidectl FTP server ready.")) return;
    for (;;) {
        size_t end = s.pending.find('\n');
        while (end == std::string::npos) {
            // No newline yet and at least kFtpMaxLine bytes buffered: the line cannot fit, so the
            // session ends.
            if (s.pending.size() >= kFtpMaxLine) {
                reply("500 Command line too long.");
                return;
            }
            if (Wait(s.control.get(), POLLIN, wake, kFtpIdleMs) != Ready::kYes) {
                reply("421 Idle too long, closing.");
                return;
            }
            char buf[kFtpMaxLine];
            const ssize_t n = ::recv(s.control.get(), buf, sizeof buf, 0);
            // A return of 0 means the client closed the connection. EAGAIN and EINTR just loop
            // back to Wait.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
            if (n > 0) s.pending.append(buf, static_cast<size_t>(n));
            end = s.pending.find('\n');
        }
        std::string line = s.pending.substr(0, end);
        s.pending.erase(0, end + 1);
        // The limit counts the CR but not the LF, so a line of 511 characters plus CRLF passes.
        if (line.size() >= kFtpMaxLine) {
            reply("500 Command line too long.");
            return;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t space = line.find(' ');
        std::string verb = line.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        // Only the verb is uppercased. The argument keeps its case for file names and passwords.
        for (char &c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

        if (verb == "QUIT") {
            reply("221 Goodbye.");
            return;
        }
        if (verb == "USER") {
            // A new USER always cancels an earlier login.
            s.user = arg;
            s.loggedIn = false;
            if (!reply("331 Password required.")) return;
            continue;
        }
        if (verb == "PASS") {
            if (s.user.empty()) {
                if (!reply("503 Send USER first.")) return;
                continue;
            }
            // One wrong try ends the connection: a camera has the right ones.
            if (!SameSecret(s.user, config_.user) || !SameSecret(arg, config_.password)) {
                peers_.End(s.peer.sin_addr, false, "the FTP login was refused");
                reply("530 Login incorrect.");
                return;
            }
            s.loggedIn = true;
            if (!reply("230 Logged in.")) return;
            continue;
        }
        if (verb == "SYST") {
            if (!reply("215 UNIX Type: L8")) return;
            continue;
        }
        if (verb == "FEAT") {
            if (!reply("211-Features:\r\n SIZE\r\n REST STREAM\r\n EPSV\r\n PASV\r\n211 End")) return;
            continue;
        }
        if (verb == "NOOP") {
            if (!reply("200 OK.")) return;
            continue;
        }
        if (!s.loggedIn) {
            if (!reply("530 Log in first.")) return;
            continue;
        }
        // The argument names the served file as given or with one leading slash: with name
        // "fw.bin", both "fw.bin" and "/fw.bin" match, but "/" does not.
        const bool ours = arg == config_.name || (arg.size() > 1 && arg[0] == '/' && arg.substr(1) == config_.name);
        bool sent = true;
        if (verb == "TYPE") {
            std::string t = arg;
            for (char &c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // Only binary mode allows RETR. ASCII is accepted but then makes RETR fail.
            if (t == "I" || t == "L 8") {
                s.binary = true;
                sent = reply("200 Binary mode.");
            } else if (t == "A" || t == "A N") {
                s.binary = false;
                sent = reply("200 ASCII mode (the file is sent in binary mode only).");
            } else {
                sent = reply("504 Type not offered.");
            }
        } else if (verb == "MODE" || verb == "STRU") {
            const bool plain = arg == "S" || arg == "s" || arg == "F" || arg == "f";
            sent = reply(plain ? "200 OK." : "504 Only stream mode and file structure.");
        } else if (verb == "PWD" || verb == "XPWD") {
            sent = reply("257 \"/\" is the only directory.");
        } else if (verb == "CWD" || verb == "XCWD") {
            sent = reply(arg == "/" ? "250 OK." : "550 No such directory.");
        } else if (verb == "PASV" || verb == "EPSV") {
            if (verb == "EPSV" && !arg.empty() && arg != "1" && arg != "ALL" && arg != "all") {
                sent = reply("522 Only IPv4, use (1)");
            } else {
                // Each PASV or EPSV replaces any earlier listening socket. The port is chosen by
                // the kernel on the address the client reached.
                s.passive.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
                sockaddr_in at = Endpoint(s.local, 0);
                socklen_t len = sizeof at;
                if (!s.passive.valid() || ::bind(s.passive.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
                    ::listen(s.passive.get(), 1) != 0 ||
                    getsockname(s.passive.get(), reinterpret_cast<sockaddr *>(&at), &len) != 0) {
                    s.passive.reset();
                    sent = reply("425 Cannot open a data connection.");
                } else {
                    const uint16_t port = ntohs(at.sin_port);
                    const uint32_t a = ntohl(s.local.s_addr);
                    char text[96];
                    if (verb == "EPSV")
                        std::snprintf(text, sizeof text, "229 Entering Extended Passive Mode (|||%u|)", port);
                    else
                        std::snprintf(text, sizeof text, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", a >> 24,
                                      (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, port >> 8, port & 0xff);
                    sent = reply(text);
                }
            }
        } else if (verb == "PORT" || verb == "EPRT") {
            sent = reply("502 Passive mode only (PASV or EPSV).");
        } else if (verb == "SIZE") {
            sent = reply(ours ? "213 " + std::to_string(size_) : "550 No such file.");
        } else if (verb == "REST") {
            char *last = nullptr;
            errno = 0;
            const unsigned long long at = std::strtoull(arg.c_str(), &last, 10);
            // strtoull accepts leading spaces and signs, hence the digit check on the first
            // character. An offset equal to the size is allowed and leads to an empty transfer.
            if (arg.empty() || !std::isdigit(static_cast<unsigned char>(arg[0])) || *last != '\0' || errno != 0 ||
                at > size_) {
                sent = reply("501 REST wants an offset within the file.");
            } else {
                s.rest = at;
                sent = reply("350 Restarting at " + std::to_string(at) + ".");
            }
        } else if (verb == "RETR") {
            if (!ours) sent = reply("550 No such file.");
            else if (!s.binary) sent = reply("550 Send TYPE I first: the file is sent in binary mode only.");
            else if (!s.passive.valid()) sent = reply("425 Send PASV or EPSV first.");
            else sent = Retrieve(s, arg);
        } else if (verb == "ABOR") {
            // Only a pending passive socket is dropped. No transfer can be in progress here,
            // because RETR runs to its end before the next command is read.
            s.passive.reset();
            sent = reply("226 Nothing to abort.");
        } else if (verb == "STOR" || verb == "STOU" || verb == "APPE" || verb == "DELE" || verb == "RNFR" ||
                   verb == "RNTO" || verb == "MKD" || verb == "XMKD" || verb == "RMD" || verb == "XRMD" ||
                   verb == "SITE" || verb == "ALLO") {
            sent = reply("550 Permission denied: this server only sends one file.");
        } else if (verb == "LIST" || verb == "NLST" || verb == "MLSD" || verb == "MLST" || verb == "STAT") {
            sent = reply("550 Listing is not offered.");
        } else {
            sent = reply("502 Command not implemented.");
        }
        // A failed reply means the control connection is gone.
        if (!sent) return;
    }
}

// Sends the file from the offset of REST over the next data connection
// from the control connection's own address; false when the control
// connection is gone.
bool FtpServer::Retrieve(Session &s, const std::string &argument) {
    const int wake = wake_.get();
    auto reply = [&](const std::string &text) { return SendAll(s.control.get(), text + "\r\n", wake); };
    UniqueFd passive = std::move(s.passive);
    const uint64_t offset = std::exchange(s.rest, 0);
    UniqueFd data;
    const int64_t acceptBy = NowMs() + kFtpDataWaitMs;
    // Connections from any other address are closed and the wait goes on with only what is left of
    // kFtpDataWaitMs.
    while (!data.valid()) {
        const int64_t left = acceptBy - NowMs();
        const Ready r = left > 0 ? Wait(passive.get(), POLLIN, wake, static_cast<int>(left)) : Ready::kTimeout;
        if (r == Ready::kStop) return false;
        if (r == Ready::kTimeout) return reply("425 No data connection.");
        sockaddr_in from{};
        socklen_t len = sizeof from;
        UniqueFd fd(::accept4(passive.get(), reinterpret_cast<sockaddr *>(&from), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // Only the client that asked may take the file.
        if (fd.valid() && SameAddress(from, s.peer)) data = std::move(fd);
    }
    passive.reset();
    // The byte count is what remains after the offset, for example a 10 MiB file with REST 4194304
    // announces 6291456 bytes.
    if (!reply("150 Sending " + argument + " (" + std::to_string(size_ - offset) + " bytes).")) return false;
    peers_.Begin(s.peer.sin_addr, offset);
    off_t at = static_cast<off_t>(offset);
    int64_t lastMove = NowMs();
    std::string why;
    // SIOCOUTQ reports bytes still in the socket's send queue, so at minus this gives what the
    // peer has acknowledged: with 3 MiB sent and 512 KiB queued, that is 2.5 MiB.
    auto unacked = [&data]() {
        int queued = 0;
        return ::ioctl(data.get(), SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<uint64_t>(queued) : 0;
    };
    // sendfile advances at itself. A short file ends the loop with n == 0, and a full socket is
    // waited for with POLLOUT.
    while (why.empty() && static_cast<uint64_t>(at) < size_) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kFtpSendPiece, size_ - static_cast<uint64_t>(at)));
        const ssize_t n = ::sendfile(data.get(), file_.get(), &at, piece);
        if (n > 0) {
            lastMove = NowMs();
            peers_.Acked(s.peer.sin_addr, static_cast<uint64_t>(at) - unacked());
            continue;
        }
        if (n == 0) {
            why = "the file became shorter while it was sent";
        } else if (errno == EAGAIN || errno == EINTR) {
            const Ready r = Wait(data.get(), POLLOUT, wake, kFtpStallMs);
            if (r == Ready::kStop) why = "the server stopped";
            else if (r == Ready::kTimeout || NowMs() - lastMove >= kFtpStallMs) why = "the camera took nothing for 60 s";
            peers_.Acked(s.peer.sin_addr, static_cast<uint64_t>(at) - unacked());
        } else {
            why = std::string("the data connection failed: ") + std::strerror(errno);
        }
    }
    // Done once the peer has acknowledged everything, so that the figures
    // and the 226 mean what arrived.
    uint64_t left = why.empty() ? unacked() : 0;
    // Polls the send queue every kDrainPollMs until it is empty. The stall timer restarts whenever
    // the queued amount changes.
    while (why.empty()) {
        peers_.Acked(s.peer.sin_addr, static_cast<uint64_t>(at) - left);
        if (left == 0) break;
        if (Wait(-1, 0, wake, kDrainPollMs) == Ready::kStop) {
            why = "the server stopped";
            break;
        }
        const uint64_t now = unacked();
        if (now != left) lastMove = NowMs();
        else if (NowMs() - lastMove >= kFtpStallMs) why = "the camera acknowledged nothing for 60 s";
        left = now;
    }
    data.reset();
    peers_.End(s.peer.sin_addr, why.empty(), why);
    // The result is that of the final reply, so a failed transfer still returns true while the
    // control connection lives.
    return reply(why.empty() ? "226 Transfer complete." : "426 Transfer aborted: " + why + ".");
}

}  // namespace tidectl
