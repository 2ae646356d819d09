// A stand-in for the camera's local core service, in process: it listens
// on a free loopback port, answers every framed JSON request with the
// reply configured for its "Header/Uri", and keeps the requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "identity/core_client.h"
#include "json/json.h"

// Points the core-service client at a loopback port that nobody listens
// on: the camera without its core service.
inline void NoCoreService() {
    // Binding with port 0 lets the kernel choose a free loopback port, and getsockname then reads
    // back which one it picked.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);  // bound, never listened: connections are refused
    // The client is pointed at the port read back above, after the only socket that held it has
    // been closed.
    update_core_SetPort(ntohs(addr.sin_port));
}

// Owns one listening socket and one server thread. The constructor points the core client at its
// port, and the destructor points it at a port with no listener, so each test sees either this
// fake or no service at all. The answers and the request log are shared between the test thread
// and the server thread, always under mutex_.
class FakeCore {
public:
    FakeCore() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(listen_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        update_core_SetPort(port_);
        // The thread starts last, after listen_ and port_ are set, because serve reads listen_
        // right away.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeCore() {
        // serve checks stop_ after each poll of at most 50 ms, so join waits only for the current
        // poll or connection to finish.
        stop_ = true;
        thread_.join();
        ::close(listen_);
        // Once this fake is gone, the client is left aimed at a port with no listener rather than
        // at this closed one.
        NoCoreService();
    }
    FakeCore(const FakeCore &) = delete;
    FakeCore &operator=(const FakeCore &) = delete;

    // The reply text for a resource path; unknown paths get no reply (the
    // connection is closed).
    void Answer(const std::string &uri, const std::string &json) {
        std::lock_guard<std::mutex> g(mutex_);
        answers_[uri] = json;
    }
    // Requests received, compact JSON text, oldest first.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }
    // Counts requests whose compact text contains "Uri":"<uri>" exactly. This relies on the
    // compact printer writing no space after the colon.
    int CountUri(const std::string &uri) {
        int n = 0;
        for (const std::string &r : Requests())
            if (r.find("\"Uri\":\"" + uri + "\"") != std::string::npos) ++n;
        return n;
    }

private:
    // Loops until exactly n bytes have arrived. A closed connection or a receive error returns
    // false, and handle then drops the request.
    static bool readAll(int fd, void *buf, size_t n) {
        auto *p = static_cast<char *>(buf);
        while (n > 0) {
            ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    void serve() {
        while (!stop_) {
            pollfd pfd{listen_, POLLIN, 0};
            // A timeout or an interrupted poll just loops back to test stop_.
            if (::poll(&pfd, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Connections are handled one at a time on this thread, and each gets at most one
            // reply before it is closed.
            handle(fd);
            ::close(fd);
        }
    }
    void handle(int fd) {
        // A request frame is a 16-byte header whose bytes 4 to 7 hold the payload length in host
        // byte order, followed by the payload.
        unsigned char head[16];
        if (!readAll(fd, head, sizeof head)) return;
        uint32_t length = 0;
        std::memcpy(&length, head + 4, 4);
        // An empty payload, or one over 65536 bytes, is dropped before parsing, so it never
        // appears in Requests.
        if (length == 0 || length > 65536) return;
        std::string payload(length, '\0');
        if (!readAll(fd, payload.data(), length)) return;
        CommonJson *request = Common_Json_Parse(payload.c_str(), nullptr, nullptr);
        std::string uri;
        if (CommonJson *u = Common_Json_GetItem(request, -1, "Header/Uri"); u && u->value) uri = u->value;
        char *compact = Common_Json_PrintUnformatted(request, nullptr);
        std::string answer;
        bool known = false;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Every parsed request is logged, even when no answer is set for its Uri; a failed
            // print is logged as an empty string.
            requests_.push_back(compact ? compact : "");
            auto it = answers_.find(uri);
            if (it != answers_.end()) {
                known = true;
                answer = it->second;
            }
        }
        Common_Free(compact, __func__, __LINE__);
        Common_Json_Delete(request);
        // An unknown Uri gets no reply; serve then closes the connection.
        if (!known) return;
        // The reply uses the same 16-byte header layout as the request: fixed first four bytes and
        // the length at offset 4.
        unsigned char out[16] = {0x6F, 0x6E, 0x76, 0x73};
        // The length counts the terminating NUL, and the NUL is sent too, so a 10-character answer
        // is framed as 11 bytes.
        const uint32_t n = static_cast<uint32_t>(answer.size() + 1);
        std::memcpy(out + 4, &n, 4);
        ::send(fd, out, sizeof out, MSG_NOSIGNAL);
        ::send(fd, answer.c_str(), n, MSG_NOSIGNAL);
    }

    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, std::string> answers_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
