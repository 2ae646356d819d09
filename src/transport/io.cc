/*
 * Bodies of the transport's shared helpers: each owner frees what it holds on Reset and on
 * destruction, and the waits poll a single descriptor.
 */
#include "transport/io.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/memory.h"
#include "json/json.h"

namespace transport {

void ScopedBlock::Reset(char *block) {
    if (block_) TIDE_FREE(block_);
    block_ = block;
}

void ScopedJson::Reset(CommonJson *json) {
    if (json_) Common_Json_Delete(json_);
    json_ = json;
}

int WaitFd(int fd, short events, int timeoutMs) {
    pollfd p = {fd, events, 0};
    // A negative timeout becomes 0, so poll returns at once instead of blocking without end.
    int n = poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (n < 0) return -1;
    return n == 0 ? 0 : p.revents;
}

int RemainingMs(int64_t deadlineMs) {
    int64_t left = deadlineMs - Common_GetSystemCount64();
    if (left < 0) return 0;
    // Clamped so that a far deadline still fits poll's int timeout.
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

CommonJson *CodeReply(int code) {
    ScopedJson reply(Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0));
    // On any failed step, reply's owner deletes the partial tree on return.
    if (!reply.Get() ||
        !Common_Json_SetAttrValue(reply.Get(), -1, "Header", COMMON_JSON_OBJECT, nullptr, 0, 0) ||
        !Common_Json_SetAttrValue(reply.Get(), -1, "Header/Code", COMMON_JSON_NUMBER, nullptr, code,
                                  0))
        return nullptr;
    return reply.Release();
}

}  // namespace transport
