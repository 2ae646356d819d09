// Holds the update lock on a thread of its own until released, so that a
// test can show that code which must take the lock waits for it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/thread.h"
#include "core/update_info.h"

class UpdateLockHolder {
public:
    UpdateLockHolder() {
        holder_ = std::thread([this] {
            CommonLockGuard guard(UPDATE_LOCK);
            held_.set_value();
            release_.get_future().wait();
        });
        held_.get_future().wait();
    }
    ~UpdateLockHolder() { Release(); }
    UpdateLockHolder(const UpdateLockHolder &) = delete;
    UpdateLockHolder &operator=(const UpdateLockHolder &) = delete;

    void Release() {
        if (!holder_.joinable()) return;
        release_.set_value();
        holder_.join();
    }

    // Runs call on a new thread while the lock is held and checks that it
    // has not returned after a while; then releases the lock and checks
    // that it returns. A call that skips the lock returns at once, so the
    // wait can only make the check pass late, never fail a correct call.
    template <typename Call>
    static void ExpectWaits(Call call) {
        UpdateLockHolder holder;
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            call();
            returned = true;
        });
        std::this_thread::sleep_for(kWhile);
        EXPECT_FALSE(returned.load()) << "returned while another thread held the update lock";
        holder.Release();
        caller.join();
        EXPECT_TRUE(returned.load());
    }

private:
    static constexpr auto kWhile = std::chrono::milliseconds(300);
    std::thread holder_;
    std::promise<void> held_;
    std::promise<void> release_;
};
