// Out-of-memory runs: an operation repeated with the allocator failing
// after 0, 1, 2, ... successful allocations, until one run needs no more
// than it is given and succeeds. Every run must end with the tracked
// blocks back at their count from before it; a failed run must also pass
// the caller's own check (a clean error, nothing half-done).
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "common/memory.h"

// A run of the operation, the allocator failing after failAfter more
// allocations: true when it succeeded. It releases whatever it made
// itself, success or not. A run that needs things made before the
// failures start turns them off (Common_Memory_FailAfter(-1)) to make
// them, then on again with failAfter.
using AllocRun = std::function<bool(int failAfter)>;
// After a failed run: what must hold (failures reported through EXPECTs).
using AllocCheck = std::function<void(int failAfter)>;

// Upper bound of the runs, far above what any operation tested needs: a
// loop that reaches it means the operation never succeeds.
inline constexpr int kAllocFailureMaxRuns = 20000;

// Returns the allocations the successful run needed, or -1.
inline int FailAtEveryAllocation(const AllocRun &run, const AllocCheck &afterFailure = nullptr) {
    Common_Memory_SetTracking(1);
    int needed = -1;
    for (int n = 0; n < kAllocFailureMaxRuns && needed < 0; ++n) {
        const long long before = Common_Memory_HeldBlocks();
        Common_Memory_FailAfter(n);
        const bool ok = run(n);
        Common_Memory_FailAfter(-1);
        EXPECT_EQ(Common_Memory_HeldBlocks(), before) << "blocks left after a run failing after " << n;
        if (ok) {
            needed = n;
        } else if (afterFailure) {
            afterFailure(n);
        }
        if (::testing::Test::HasFailure()) break;
    }
    Common_Memory_SetTracking(0);
    return needed;
}
