#include "tidectl/servers/tftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tidectl/cameras/wire.h"

namespace tidectl {

namespace {

enum Opcode : uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5, kOack = 6 };
enum ErrorCode : uint16_t { kErrUndefined = 0, kErrNotFound = 1, kErrAccess = 2, kErrIllegal = 4 };

uint16_t Get16(const char *p) {
    return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
void Put16(char *p, uint16_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v & 0xff);
}

std::string ErrorPacket(uint16_t code, std::string_view message) {
    std::string out(4, '\0');
    Put16(out.data(), kError);
    Put16(out.data() + 2, code);
    out.append(message);
    out.push_back('\0');
    return out;
}

// The zero-terminated words of a request after its opcode; nullopt when
// the last one is not terminated.
std::optional<std::vector<std::string_view>> Words(std::string_view body) {
    std::vector<std::string_view> out;
    while (!body.empty()) {
        size_t end = body.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        out.push_back(body.substr(0, end));
        body.remove_prefix(end + 1);
    }
    return out;
}

// A decimal option value in [low, high], or nullopt.
std::optional<uint64_t> OptionNumber(std::string_view text, uint64_t low, uint64_t high) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v < low || v > high) return std::nullopt;
    return v;
}

}  // namespace

struct TftpServer::Transfer {
    UniqueFd fd;
    sockaddr_in peer{};
    int blksize = kTftpDefaultBlksize;
    int timeoutMs = kTftpDefaultTimeoutMs;
    std::string oack;       // sent first, when options were accepted
    uint64_t block = 0;     // the block in flight (0: the OACK); its wire number is the low 16 bits
    int blockLen = 0;
    bool lastBlock = false;
    int tries = 0;
    int64_t deadline = 0;
    bool done = false;
    std::vector<char> packet;  // header and data of the block in flight
    std::vector<char> ahead;   // the block after it, read while the client answers
    uint64_t aheadBlock = 0;
    int aheadLen = -1;
};

bool TftpServer::Start(const Config &config, std::string *error) {
    config_ = config;
    if (!OpenServedFile(config.path, &file_, &size_, error) ||
        !OpenServerSockets(SOCK_DGRAM, &listen_, &wake_, error))
        return false;
    sockaddr_in at = Endpoint(config.address, config.port);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        *error = "cannot serve TFTP on " + AddressText(config.address) + ":" + std::to_string(config.port) + ": " +
                 std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof at;
    getsockname(listen_.get(), reinterpret_cast<sockaddr *>(&at), &len);
    port_ = ntohs(at.sin_port);
    stopping_ = false;
    thread_ = std::thread([this] { Loop(); });
    return true;
}

TftpServer::TftpServer() = default;
TftpServer::~TftpServer() { Stop(); }

void TftpServer::Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    listen_.reset();
    file_.reset();
}

TftpPeerStats TftpServer::Peer(in_addr peer) const { return peers_.Get(peer); }

void TftpServer::Loop() {
    std::vector<pollfd> fds;
    while (!stopping_.load()) {
        fds.clear();
        fds.push_back({wake_.get(), POLLIN, 0});
        fds.push_back({listen_.get(), POLLIN, 0});
        int64_t next = NowMs() + 1000;
        for (auto &t : transfers_) {
            fds.push_back({t->fd.get(), POLLIN, 0});
            next = std::min(next, t->deadline);
        }
        const int wait = static_cast<int>(std::max<int64_t>(0, next - NowMs()));
        const int ready = ::poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR) break;
        if (stopping_.load()) break;
        const int64_t now = NowMs();
        for (size_t i = 0; i < transfers_.size(); ++i) {
            Transfer &t = *transfers_[i];
            if (ready > 0 && (fds[i + 2].revents & (POLLIN | POLLERR))) OnPacket(t);
            if (t.done || now < t.deadline) continue;
            if (++t.tries >= kTftpMaxTries)
                Finish(t, false, "no acknowledgement after " + std::to_string(kTftpMaxTries) + " tries");
            else
                SendCurrent(t);
        }
        std::erase_if(transfers_, [](const std::unique_ptr<Transfer> &t) { return t->done; });
        // After the transfers, so that a new one does not shift their fds.
        if (ready > 0 && (fds[1].revents & POLLIN)) OnRequest();
    }
    for (auto &t : transfers_) Finish(*t, false, "the server stopped");
    transfers_.clear();
}

void TftpServer::OnRequest() {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char buf[kTftpMaxRequest + 1];
    const ssize_t n = ::recvfrom(listen_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n <= 0) return;
    // Silence to a host that is not served: an error packet would answer a
    // forged sender too.
    if (!config_.peers.empty() &&
        std::none_of(config_.peers.begin(), config_.peers.end(),
                     [&from](const in_addr &a) { return a.s_addr == from.sin_addr.s_addr; }))
        return;
    auto refuse = [&](uint16_t code, std::string_view message) {
        std::string e = ErrorPacket(code, message);
        ::sendto(listen_.get(), e.data(), e.size(), 0, reinterpret_cast<sockaddr *>(&from), sizeof from);
    };
    const uint16_t op = n >= 2 ? Get16(buf) : 0;
    std::optional<std::vector<std::string_view>> words;
    if (n >= 2 && n <= kTftpMaxRequest) words = Words(std::string_view(buf + 2, static_cast<size_t>(n) - 2));
    if (op == kWrq) return refuse(kErrAccess, "this server only sends");
    if (op != kRrq || !words || words->size() < 2 || words->size() % 2 != 0)
        return refuse(kErrIllegal, "malformed request");
    for (auto &t : transfers_)
        if (t->peer.sin_addr.s_addr == from.sin_addr.s_addr && t->peer.sin_port == from.sin_port)
            return;  // a repeated request: the transfer's own time-out resends
    std::string_view name = (*words)[0];
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name != config_.name) return refuse(kErrNotFound, "no such file");
    if (strcasecmp(std::string((*words)[1]).c_str(), "octet") != 0)
        return refuse(kErrIllegal, "only octet mode is served");
    if (static_cast<int>(transfers_.size()) >= kTftpMaxTransfers) return refuse(kErrUndefined, "server busy");
    const auto fromPeer = std::count_if(transfers_.begin(), transfers_.end(), [&from](const auto &t) {
        return t->peer.sin_addr.s_addr == from.sin_addr.s_addr;
    });
    if (fromPeer >= kTftpMaxTransfersPerPeer) return refuse(kErrUndefined, "server busy: too many transfers to this address");

    auto t = std::make_unique<Transfer>();
    t->peer = from;
    std::string oack(2, '\0');
    Put16(oack.data(), kOack);
    auto answer = [&oack](const char *key, const std::string &value) {
        oack += key;
        oack.push_back('\0');
        oack += value;
        oack.push_back('\0');
    };
    for (size_t w = 2; w + 1 < words->size(); w += 2) {
        const std::string key((*words)[w]);
        const std::string_view value = (*words)[w + 1];
        if (strcasecmp(key.c_str(), "blksize") == 0) {
            // A larger ask gets the largest; a smaller one than the
            // minimum leaves the option unanswered (the default holds).
            if (std::optional<uint64_t> v = OptionNumber(value, kTftpMinBlksize, UINT64_MAX)) {
                t->blksize = static_cast<int>(std::min<uint64_t>(*v, kTftpMaxBlksize));
                answer("blksize", std::to_string(t->blksize));
            }
        } else if (strcasecmp(key.c_str(), "timeout") == 0) {
            if (std::optional<uint64_t> v = OptionNumber(value, kTftpMinTimeoutS, kTftpMaxTimeoutS)) {
                t->timeoutMs = static_cast<int>(*v) * 1000;
                answer("timeout", std::to_string(*v));
            }
        } else if (strcasecmp(key.c_str(), "tsize") == 0) {
            answer("tsize", std::to_string(size_));
        }
        // Unknown options are left out of the OACK.
    }
    if (oack.size() > 2) t->oack = std::move(oack);
    if (!Begin(*t)) return refuse(kErrUndefined, "cannot open a transfer socket");
    transfers_.push_back(std::move(t));
}

bool TftpServer::Begin(Transfer &t) {
    t.fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!t.fd.valid()) return false;
    sockaddr_in at = Endpoint(config_.address, 0);
    if (::bind(t.fd.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        ::connect(t.fd.get(), reinterpret_cast<const sockaddr *>(&t.peer), sizeof t.peer) != 0)
        return false;
    t.packet.resize(4 + static_cast<size_t>(t.blksize));
    t.ahead.resize(t.packet.size());
    active_.fetch_add(1);
    peers_.Begin(t.peer.sin_addr, 0);
    t.block = t.oack.empty() ? 1 : 0;
    t.blockLen = -1;  // not read yet
    t.tries = 0;
    SendCurrent(t);
    return true;  // a transfer that failed at once is dropped with the others
}

// Reads block `block` (from 1) into buf after its 4-byte header; its
// length, or -1 when the file no longer holds what it held.
int TftpServer::ReadBlock(const Transfer &t, uint64_t block, std::vector<char> &buf) {
    const uint64_t offset = (block - 1) * static_cast<uint64_t>(t.blksize);
    const uint64_t want = offset >= size_ ? 0 : std::min<uint64_t>(size_ - offset, static_cast<uint64_t>(t.blksize));
    const ssize_t got = want == 0 ? 0 : ::pread(file_.get(), buf.data() + 4, want, static_cast<off_t>(offset));
    if (got != static_cast<ssize_t>(want)) return -1;
    Put16(buf.data(), kData);
    Put16(buf.data() + 2, static_cast<uint16_t>(block & 0xffff));
    return static_cast<int>(want);
}

// Sends the packet in flight (reading its block the first time) and sets
// its time-out. The next block is read while the client answers, so that
// an acknowledgement is followed by nothing but a send.
void TftpServer::SendCurrent(Transfer &t) {
    if (t.block == 0) {
        ::send(t.fd.get(), t.oack.data(), t.oack.size(), 0);
    } else {
        const bool first = t.blockLen < 0;
        if (first) {
            if (t.aheadBlock == t.block && t.aheadLen >= 0) {
                std::swap(t.packet, t.ahead);
                t.blockLen = t.aheadLen;
            } else {
                t.blockLen = ReadBlock(t, t.block, t.packet);
            }
            t.aheadLen = -1;
            if (t.blockLen < 0) {
                std::string e = ErrorPacket(kErrUndefined, "the file cannot be read");
                ::send(t.fd.get(), e.data(), e.size(), 0);
                Finish(t, false, "the file changed or cannot be read");
                return;
            }
            t.lastBlock = t.blockLen < t.blksize;
        }
        ::send(t.fd.get(), t.packet.data(), 4 + static_cast<size_t>(t.blockLen), 0);
        if (first && !t.lastBlock) {
            t.aheadBlock = t.block + 1;
            t.aheadLen = ReadBlock(t, t.aheadBlock, t.ahead);
        }
    }
    t.deadline = NowMs() + t.timeoutMs;
}

// One datagram per wake-up: a transfer is lock-step, so a second one
// waiting is rare (a repeated ACK), and the next poll takes it.
void TftpServer::OnPacket(Transfer &t) {
    char buf[kTftpMaxRequest];
    const ssize_t n = ::recv(t.fd.get(), buf, sizeof buf, 0);
    // n < 0, ECONNREFUSED: the client's port is gone; its time-outs decide.
    if (n < 0 || t.done || n < 4) return;
    const uint16_t op = Get16(buf);
    if (op == kError) {
        Finish(t, false, "the client ended the transfer: " +
                             std::string(buf + 4, strnlen(buf + 4, static_cast<size_t>(n) - 4)));
        return;
    }
    if (op != kAck) {
        std::string e = ErrorPacket(kErrIllegal, "expected an acknowledgement");
        ::send(t.fd.get(), e.data(), e.size(), 0);
        Finish(t, false, "the client sent opcode " + std::to_string(op));
        return;
    }
    // A repeated acknowledgement of an earlier block is ignored: answering
    // it would send every later block twice.
    if (Get16(buf + 2) != static_cast<uint16_t>(t.block & 0xffff)) return;
    if (t.block > 0) {
        Account(t, static_cast<uint64_t>(t.blockLen));
        if (t.lastBlock) {
            Finish(t, true, "");
            return;
        }
    }
    t.block++;
    t.blockLen = -1;
    t.tries = 0;
    SendCurrent(t);
}

void TftpServer::Account(const Transfer &t, uint64_t bytes) {
    bytesAcked_.fetch_add(bytes);
    peers_.AddAcked(t.peer.sin_addr, bytes);
}

void TftpServer::Finish(Transfer &t, bool ok, const std::string &why) {
    if (t.done) return;
    t.done = true;
    active_.fetch_sub(1);
    peers_.End(t.peer.sin_addr, ok, why);
}

}  // namespace tidectl
