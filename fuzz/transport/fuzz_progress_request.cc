// Requests as the progress endpoint reads them from a connection: the
// input is everything the client sends before it half-closes. The reply
// must be the whole progress reply when the first 1024 bytes name a
// progress poll, and nothing at all otherwise.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "transport/progress_endpoint.h"

namespace {

// More than the endpoint reads and drops, less than a socket buffer.
constexpr size_t kInputMax = 32 * 1024;

int g_partial, g_progress, g_result;

int Status(int *partial, int *progress, int *result) {
    *partial = g_partial;
    *progress = g_progress;
    *result = g_result;
    return 0;
}

int Port(int *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kInputMax) return 0;
    // The job's state varies with the input, so every branch of the
    // reported figure is reached.
    g_partial = static_cast<int>(size % 8);
    g_progress = static_cast<int>(size % 101);
    g_result = static_cast<int>(size % 3) - 2;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    const int bufferSize = 4 * kInputMax;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    if (size > 0 && send(pair[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
    shutdown(pair[0], SHUT_WR);

    const ProgressEndpointSources sources = {Port, Status};
    progress_endpoint_HandleConnection(&sources, pair[1]);
    close(pair[1]);

    std::string reply;
    char chunk[1024];
    ssize_t n;
    while ((n = recv(pair[0], chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<size_t>(n));
    close(pair[0]);

    const size_t looked = size < PROGRESS_REQUEST_MAX ? size : PROGRESS_REQUEST_MAX;
    if (progress_endpoint_Matches(reinterpret_cast<const char *>(data), looked)) {
        char expected[PROGRESS_REPLY_MAX];
        const int length = progress_endpoint_BuildReply(
            0, progress_endpoint_Reported(g_partial, g_progress, g_result), expected, sizeof expected);
        if (length <= 0 || reply != std::string(expected, static_cast<size_t>(length))) std::abort();
    } else if (!reply.empty()) {
        std::abort();
    }
    return 0;
}
