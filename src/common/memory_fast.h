// The allocator's fast path, inlined where allocation is the hot loop (the
// JSON parser and node deletion). With the tracking switch off and no
// failure injected, Common_Malloc and Common_Free are exactly this; in every
// other case these forward to them, so accounts and injected failures are
// the same whichever entry a caller uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "common/memory.h"

namespace tide::common {

// Non-zero while the tracker or failure injection wants every allocation
// and release; zero in production.
extern std::atomic<int> g_memoryMode;

// Inlined whatever the flags: the camera's size-optimised build would
// otherwise make a call of each, per node, of the parser's hot loop.
__attribute__((always_inline)) inline bool MemoryFastPath() {
    return g_memoryMode.load(std::memory_order_relaxed) == 0;
}

__attribute__((always_inline)) inline void *FastMalloc(int size, const char *name, int line) {
    if (size <= 0 || !MemoryFastPath()) return Common_Malloc(size, nullptr, name, line);
    size_t rounded = (static_cast<size_t>(size) + 1) & ~static_cast<size_t>(1);
    auto *block = static_cast<char *>(std::malloc(rounded));
    if (block) block[0] = 0;
    return block;
}

inline void FastFree(void *block, const char *name, int line) {
    if (MemoryFastPath())
        std::free(block);
    else
        Common_Free(block, name, line);
}

}  // namespace tide::common
