// Waiting in a test for what another thread or process does. The bound is
// wall-clock time, never a number of polls: the suite runs under the
// sanitizers and qemu-user on a few loaded cores, where no count of polls
// stands for any length of time. A test that passes ends its wait as soon
// as the condition holds; only a failing one waits the whole bound.
#pragma once

#include <chrono>
#include <thread>

namespace test_wait {

// Far beyond what a correct run takes on the slowest machine the suite
// meets, and still well inside the test runner's own time-out.
inline constexpr std::chrono::milliseconds kGenerous{60000};
inline constexpr int kGenerousMs = static_cast<int>(kGenerous.count());
// Between two polls by default; zero polls without pause.
inline constexpr std::chrono::milliseconds kPollPause{1};

// Polls cond until it holds or limit has passed. Returns whether it held.
template <typename Cond>
bool WaitUntil(Cond &&cond, std::chrono::milliseconds limit = kGenerous,
               std::chrono::milliseconds pause = kPollPause) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
}

}  // namespace test_wait
