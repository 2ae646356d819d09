// The memory that requests being answered over TCP may hold at once, one
// account for the whole process. A connection thread reserves what its
// request can cost before it parses it and gives it back once the
// request's tree is gone; a request that finds no room waits in line for
// a while and is then refused. Without it, every connection thread can
// build a tree many times its body at the same moment.
//
// The UDP server stays outside the account: its one thread answers one
// request at a time, which bounds it already, and discovery must never
// wait behind a TCP flood.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "http/http.h"
#include "json/node.h"
#include "transport/limits.h"

namespace transport {

// What a request of textBytes bytes (body and head, or payload and
// extension) is charged: the text and the most its parsed tree can take
// on this platform. Every two bytes of text can make a node and, as in
// "[[[[0]]]]", an array's first table; every block carries the
// allocator's header and alignment.
constexpr int64_t RequestCharge(int textBytes) {
    constexpr int64_t kBlockOverhead = 2 * sizeof(void *);
    constexpr int64_t kPerTwoBytes = sizeof(CommonJson) + kBlockOverhead +
                                     COMMON_JSON_ARRAY_STEP * sizeof(CommonJson *) +
                                     kBlockOverhead;
    if (textBytes < 0) textBytes = 0;
    return textBytes + (textBytes / 2 + 1) * kPerTwoBytes;
}

class RequestBudget {
public:
    explicit RequestBudget(int64_t capacity) : capacity_(capacity) {}
    RequestBudget(const RequestBudget &) = delete;
    RequestBudget &operator=(const RequestBudget &) = delete;

    // Reserves bytes, waiting up to waitMs behind the requests that came
    // first. False when no room came in time, or bytes exceed the whole
    // budget.
    bool Acquire(int64_t bytes, int waitMs);
    void Release(int64_t bytes);

    int64_t InUse();
    // Requests in line for room.
    int Waiting();
    // The most held at once since the last call; resets it to what is
    // held now.
    int64_t TakePeak();

private:
    struct Waiter {
        int64_t bytes;
        Waiter *next;
    };
    void Unlink(Waiter *w);

    const int64_t capacity_;
    std::mutex mutex_;
    std::condition_variable room_;
    int64_t used_ = 0;
    int64_t peak_ = 0;
    Waiter *head_ = nullptr;  // first in line
};

// The process's account, of UPDATE_REQUEST_BUDGET bytes.
RequestBudget &ProcessBudget();

// Holds a reservation and gives it back once.
class BudgetHold {
public:
    BudgetHold() = default;
    ~BudgetHold() { Reset(); }
    BudgetHold(const BudgetHold &) = delete;
    BudgetHold &operator=(const BudgetHold &) = delete;
    // Reserves bytes on the process's account; see RequestBudget::Acquire.
    bool Acquire(int64_t bytes, int waitMs);
    void Reset();

private:
    int64_t bytes_ = 0;
};

}  // namespace transport

// The process's request budget: room for UPDATE_REQUEST_BUDGET_LARGEST
// of the largest requests at once, or hundreds of ordinary ones (a few
// hundred bytes each). About 2.6 MB on the camera's 32-bit CPU, 4.5 MB on
// a 64-bit host.
inline constexpr int64_t UPDATE_REQUEST_BUDGET =
    UPDATE_REQUEST_BUDGET_LARGEST *
    transport::RequestCharge(UPDATE_FRAME_MAX_REQUEST + COMMON_HTTP_RECV_BUF_SIZE);
