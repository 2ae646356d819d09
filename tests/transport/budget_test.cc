#include "transport/budget.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "json/json.h"

namespace {

using transport::RequestBudget;
using transport::RequestCharge;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until count requests stand in line (threads start late under
// emulation: their order must not rest on time).
void WaitForLine(RequestBudget &budget, int count) {
    test_wait::WaitUntil([&] { return budget.Waiting() >= count; });
    ASSERT_EQ(budget.Waiting(), count);
}

TEST(RequestBudget, WaitersAreServedInTheOrderTheyCame) {
    RequestBudget budget(100);
    ASSERT_TRUE(budget.Acquire(60, 0));
    EXPECT_FALSE(budget.Acquire(50, 0));   // no room, and no wait asked
    EXPECT_FALSE(budget.Acquire(101, 1000));  // more than there is at all, refused at once
    std::atomic<int> order{0};
    int largeTurn = 0, smallTurn = 0;
    // The large one gives its share back only after taking its turn, and
    // the two do not fit together: the turns cannot cross.
    std::thread large([&] {
        if (budget.Acquire(95, 5000)) {
            largeTurn = ++order;
            budget.Release(95);
        }
    });
    WaitForLine(budget, 1);
    // Would fit now, but the large one came first: it stands in line.
    std::thread small([&] {
        if (budget.Acquire(10, 5000)) smallTurn = ++order;
    });
    WaitForLine(budget, 2);
    EXPECT_EQ(order.load(), 0);
    budget.Release(60);
    large.join();
    small.join();
    EXPECT_EQ(largeTurn, 1);
    EXPECT_EQ(smallTurn, 2);
    EXPECT_EQ(budget.InUse(), 10);
    budget.Release(10);
    EXPECT_EQ(budget.TakePeak(), 95);
    EXPECT_EQ(budget.TakePeak(), 0);  // what is held now
}

TEST(RequestBudget, AWaiterThatGivesUpLetsTheNextOneThrough) {
    RequestBudget budget(100);
    ASSERT_TRUE(budget.Acquire(50, 0));
    bool smallGranted = false;
    auto start = std::chrono::steady_clock::now();
    std::thread large([&] { EXPECT_FALSE(budget.Acquire(100, 100)); });
    Pause(30);
    std::thread small([&] { smallGranted = budget.Acquire(10, 5000); });
    large.join();
    small.join();
    EXPECT_TRUE(smallGranted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(budget.InUse(), 60);
}

// The charge must cover what the parser really takes, or the budget
// bounds nothing. Measured with the C library's own account, which the
// sanitizers replace.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TIDE_REAL_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TIDE_REAL_MALLOC 0
#endif
#endif
#if !defined(TIDE_REAL_MALLOC) && defined(__GLIBC__)
#define TIDE_REAL_MALLOC 1
#endif
#ifndef TIDE_REAL_MALLOC
#define TIDE_REAL_MALLOC 0
#endif

TEST(RequestCharge, CoversTheTreesOfTheCostliestShapes) {
#if !TIDE_REAL_MALLOC
    GTEST_SKIP() << "needs the C library's allocator";
#else
    const int limit = UPDATE_FRAME_MAX_REQUEST;
    struct Shape {
        const char *open, *item, *separator, *close;
    } shapes[] = {
        {"[", "0", ",", "]"},       {"[", "\"\"", ",", "]"},  {"[", "[]", ",", "]"},
        {"[", "{}", ",", "]"},      {"{", "\"\":0", ",", "}"}, {"[", "[0]", ",", "]"},      {"[", "[[[[0]]]]", ",", "]"},
        {"{", "\"a\":\"\"", ",", "}"},
    };
    for (const Shape &shape : shapes) {
        std::string text = shape.open;
        while (text.size() + 8 < static_cast<size_t>(limit))
            text += std::string(text.size() > 1 ? shape.separator : "") + shape.item;
        text += shape.close;
        const size_t before = mallinfo2().uordblks;
        CommonJson *tree = Common_Json_Parse(text.c_str(), nullptr, nullptr);
        const size_t taken = mallinfo2().uordblks - before;
        ASSERT_NE(tree, nullptr) << text.substr(0, 20);
        Common_Json_Delete(tree);
        EXPECT_LE(static_cast<int64_t>(taken),
                  RequestCharge(static_cast<int>(text.size())) - static_cast<int64_t>(text.size()))
            << text.substr(0, 20);
    }
#endif
}

}  // namespace
