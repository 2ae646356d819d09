// Small owners and socket waits shared by the transport's files; not part
// of its public surface.
#pragma once

#include <cstdint>

#include "common/scoped_fd.h"

struct CommonJson;

namespace transport {

using ::ScopedFd;

// Owns a block from the tracked allocator.
class ScopedBlock {
public:
    explicit ScopedBlock(char *block = nullptr) : block_(block) {}
    ~ScopedBlock() { Reset(); }
    ScopedBlock(const ScopedBlock &) = delete;
    ScopedBlock &operator=(const ScopedBlock &) = delete;
    char *Get() const { return block_; }
    char *Release() {
        char *block = block_;
        block_ = nullptr;
        return block;
    }
    void Reset(char *block = nullptr);

private:
    char *block_;
};

// Owns a JSON document.
class ScopedJson {
public:
    explicit ScopedJson(CommonJson *json = nullptr) : json_(json) {}
    ~ScopedJson() { Reset(); }
    ScopedJson(const ScopedJson &) = delete;
    ScopedJson &operator=(const ScopedJson &) = delete;
    CommonJson *Get() const { return json_; }
    CommonJson **Out() { return &json_; }
    CommonJson *Release() {
        CommonJson *json = json_;
        json_ = nullptr;
        return json;
    }
    void Reset(CommonJson *json = nullptr);

private:
    CommonJson *json_;
};

// Waits up to timeoutMs for events on fd. Returns the events that came
// (POLLERR and POLLHUP included), 0 on time-out, -1 on a wait error
// (errno set; EINTR is the caller's to retry).
int WaitFd(int fd, short events, int timeoutMs);

// Milliseconds from now until deadlineMs (monotonic), never below 0.
int RemainingMs(int64_t deadlineMs);

// {"Header":{"Code":code}}, or null when it cannot be made.
CommonJson *CodeReply(int code);

}  // namespace transport
