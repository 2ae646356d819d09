#include "transport/budget.h"

#include <chrono>

namespace transport {

bool RequestBudget::Acquire(int64_t bytes, int waitMs) {
    if (bytes < 0 || bytes > capacity_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    auto take = [&] {
        used_ += bytes;
        if (used_ > peak_) peak_ = used_;
    };
    if (!head_ && used_ + bytes <= capacity_) {
        take();
        return true;
    }
    if (waitMs <= 0) return false;
    // In line behind the requests that came first, so that a large one is
    // not passed over for ever by a stream of small ones.
    Waiter self = {bytes, nullptr};
    Waiter **end = &head_;
    while (*end) end = &(*end)->next;
    *end = &self;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    bool granted = room_.wait_until(
        lock, deadline, [&] { return head_ == &self && used_ + bytes <= capacity_; });
    Unlink(&self);
    if (granted) take();
    // The next in line may fit now, or has become first.
    room_.notify_all();
    return granted;
}

void RequestBudget::Release(int64_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        used_ -= bytes;
    }
    room_.notify_all();
}

int64_t RequestBudget::InUse() {
    std::lock_guard<std::mutex> lock(mutex_);
    return used_;
}

int RequestBudget::Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const Waiter *w = head_; w; w = w->next) ++count;
    return count;
}

int64_t RequestBudget::TakePeak() {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t peak = peak_;
    peak_ = used_;
    return peak;
}

void RequestBudget::Unlink(Waiter *w) {
    for (Waiter **at = &head_; *at; at = &(*at)->next) {
        if (*at == w) {
            *at = w->next;
            return;
        }
    }
}

RequestBudget &ProcessBudget() {
    // Never destroyed: detached connection threads may use it to the end.
    static RequestBudget *budget = new RequestBudget(UPDATE_REQUEST_BUDGET);
    return *budget;
}

bool BudgetHold::Acquire(int64_t bytes, int waitMs) {
    Reset();
    if (!ProcessBudget().Acquire(bytes, waitMs)) return false;
    bytes_ = bytes;
    return true;
}

void BudgetHold::Reset() {
    if (bytes_ > 0) ProcessBudget().Release(bytes_);
    bytes_ = 0;
}

}  // namespace transport
