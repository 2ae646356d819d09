#include <cstdio>
#include <string_view>

#include "transport/progress_endpoint.h"

namespace {

// The names a camera's upgrade page polls under.
constexpr std::string_view kProgressNames[] = {"GetProgress", "frmUpgradeProgress"};

}  // namespace

// Format literals stay literals, so that the compiler checks their
// arguments.
#define PROGRESS_BODY_FORMAT "{\"Result\":%d,\"Data\":{\"Progress\":%d}}"

// The web server's own headers, so that the page sees no difference; the
// body goes as one chunk followed by the last, empty one.
#define PROGRESS_REPLY_FORMAT \
    "HTTP/1.1 200\r\n" \
    "Server: nginx\r\n" \
    "Content-Type: application/json\r\n" \
    "Transfer-Encoding: chunked\r\n" \
    "Connection: keep-alive\r\n" \
    "Cache-Control: no-cache\r\n" \
    "Pragma: no-cache\r\n" \
    "Expires: -1\r\n" \
    "Strict-Transport-Security: max-age=31536000\r\n" \
    "X-Frame-Options: SAMEORIGIN\r\n" \
    "X-Content-Type-Options: nosniff\r\n" \
    "X-XSS-Protection: 1; mode=block\r\n" \
    "\r\n" \
    "%x\r\n%s\r\n0\r\n\r\n"

bool progress_endpoint_Matches(const char *data, size_t size) {
    if (!data) return false;
    const std::string_view text(data, size < PROGRESS_REQUEST_MAX ? size : PROGRESS_REQUEST_MAX);
    for (std::string_view name : kProgressNames)
        if (text.find(name) != std::string_view::npos) return true;
    return false;
}

int progress_endpoint_Reported(int partial, int progress, int result) {
    if (partial == PROGRESS_STAGE_FINISHED) return 100;
    if (result == -1) return -1;
    return progress;
}

int progress_endpoint_BuildReply(int result, int progress, char *out, size_t size) {
    if (!out || size == 0) return -1;
    char body[PROGRESS_BODY_MAX];
    const int bodyLength = std::snprintf(body, sizeof body, PROGRESS_BODY_FORMAT, result, progress);
    if (bodyLength < 0 || static_cast<size_t>(bodyLength) >= sizeof body) return -1;
    const int length = std::snprintf(out, size, PROGRESS_REPLY_FORMAT, static_cast<unsigned>(bodyLength), body);
    if (length < 0 || static_cast<size_t>(length) >= size) return -1;
    return length;
}
