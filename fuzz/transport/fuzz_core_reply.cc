// The local core service's reply as the client reads it from its
// connection: frame header, extension bytes and JSON payload, any bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "json/json.h"
#include "transport/local_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t kMaxInput = 64 * 1024;  // fits the socket pair's buffer
    if (size > kMaxInput) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    int sndbuf = static_cast<int>(2 * kMaxInput);
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    for (size_t at = 0; at < size;) {
        ssize_t n = write(pair[0], data + at, size - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    shutdown(pair[0], SHUT_WR);
    Common_Json_Delete(Update_Tcp_ReadReply(pair[1], 100));
    close(pair[0]);
    close(pair[1]);
    return 0;
}
