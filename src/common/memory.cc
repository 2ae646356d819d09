/*
 * Routes every heap allocation and release of the agent through one layer that can also keep
 * per-call-site accounts and inject failures. Common_Malloc, Common_StrDup and Common_StrnDup
 * first ask FailNow whether to fail, then call malloc. When the track bit of the shared mode word
 * is set, they record the block under the caller's name and line; Common_Free drops that record
 * before freeing. Site records, block records and release exceptions sit in linked lists guarded
 * by one lock, which is created once before tracking is switched on. Report and HeldBlocks read
 * those lists under the same lock.
 */
#include "common/memory.h"

#include <malloc.h>
#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/memory_fast.h"
#include "common/thread.h"

namespace tide::common {
// Bit set of kModeTrack and kModeFail, shared with the inline fast path, which takes plain
// malloc/free only while the whole word is zero.
std::atomic<int> g_memoryMode{0};
}  // namespace tide::common

// The tracker: with the switch on, an account of the blocks each call site
// holds, releases of blocks nobody handed out, and overlapping blocks. Its
// own records come from the C library, so that tracking never recurses.
namespace {

// Site names are copied and compared only up to this many bytes, so two names that agree in their
// first 64 bytes count as one site.
constexpr size_t kSiteNameMax = 64;

// One held block, linked both ways into its site's list so that a release can unlink it without a
// second search.
struct CommonMemBlock {
    void *address;
    uint32_t size;
    CommonMemBlock *prev;
    CommonMemBlock *next;
};

// Account of one (name, line) pair; holdCount is the length of blocks and sizeHeld the sum of
// their sizes. The record is freed when holdCount reaches zero, so its malloc and free counts
// start again at the site's next allocation.
struct CommonMemSite {
    char *name;
    int32_t line;
    int64_t sizeHeld;
    uint64_t mallocCount;
    uint64_t freeCount;
    uint32_t exceptionCount;
    CommonMemBlock *blocks;
    int64_t holdCount;
    CommonMemSite *prev;
    CommonMemSite *next;
};

// A release whose address no site holds; entries are prepended and stay for the report.
struct CommonMemException {
    void *address;
    char *name;
    int line;
    CommonMemException *next;
};

// One word tells the fast path whether anything beyond malloc is asked for.
constexpr int kModeTrack = 1;
constexpr int kModeFail = 2;
std::atomic<int> &g_mode = tide::common::g_memoryMode;
// Allocations still allowed before injected failures begin; only meaningful while kModeFail is
// set.
std::atomic<int> g_allocationsLeft{0};
CommonLock *g_trackerLock = nullptr;
std::once_flag g_trackerLockOnce;
CommonMemSite *g_sites TIDE_GUARDED_BY(g_trackerLock) = nullptr;
CommonMemException *g_exceptions TIDE_GUARDED_BY(g_trackerLock) = nullptr;

// Made while the switch is still off: creating a named lock allocates.
void MakeTrackerLock() {
    std::call_once(g_trackerLockOnce,
                   [] { Common_Lock_Create(&g_trackerLock, "CommonMemoryMgr"); });
}

bool Tracking() {
    return (g_mode.load(std::memory_order_relaxed) & kModeTrack) != 0;
}

// Depth of CommonMemoryFailureExempt objects on this thread.
thread_local int t_failureExempt = 0;

// True when an injected failure is due; one load when nothing is injected.
bool FailNow() {
    // The mode is checked first, so with injection off the thread-local and counter are never
    // touched.
    if (!(g_mode.load(std::memory_order_relaxed) & kModeFail)) return false;
    if (t_failureExempt > 0) return false;
    // The CAS loop takes one unit only while some remain: with n = 2, calls see 2 then 1 and
    // succeed, the third sees 0, leaves the counter at 0 and fails, as does every later call.
    int left = g_allocationsLeft.load(std::memory_order_relaxed);
    while (left > 0 &&
           !g_allocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left <= 0;
}

// Yields null for null or empty names, which SameName treats alike; longer names are cut to
// kSiteNameMax bytes.
char *CopySiteName(const char *name) {
    if (!name || !*name) return nullptr;
    size_t len = strnlen(name, kSiteNameMax);
    auto *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, name, len);
    copy[len] = 0;
    return copy;
}

// Empty is folded to null so a site recorded from either matches both; two nulls match, one null
// never matches a name.
bool SameName(const char *siteName, const char *name) {
    if (name && !*name) name = nullptr;
    if (!siteName || !name) return !siteName && !name;
    return std::strncmp(siteName, name, kSiteNameMax) == 0;
}

// Half-open ranges: a held block at 100 of size 8 and a new one at 104 of size 4 overlap (100 <
// 108 and 104 < 108); one at 108 does not.
bool Overlaps(const CommonMemBlock *held, const void *address, uint32_t size) {
    auto a = reinterpret_cast<uintptr_t>(held->address);
    auto b = reinterpret_cast<uintptr_t>(address);
    return a < b + size && b < a + held->size;
}

// Silently records nothing when the lock cannot be taken or a record cannot be allocated; a later
// release of that block then shows up as an exception.
void RecordAllocation(void *address, size_t size, const char *name, int line) {
    MakeTrackerLock();
    CommonLockGuard guard(g_trackerLock);
    if (!guard.Held()) return;
    // Sizes above 32 bits are cut here, both in the block and in sizeHeld.
    auto blockSize = static_cast<uint32_t>(size);
    CommonMemSite *site = g_sites;
    while (site && !(site->line == line && SameName(site->name, name))) site = site->next;
    if (site) {
        // Only the same site's blocks are checked, and each overlapping allocation counts once,
        // however many blocks it overlaps.
        for (const CommonMemBlock *held = site->blocks; held; held = held->next) {
            if (Overlaps(held, address, blockSize)) {
                site->exceptionCount++;
                break;
            }
        }
    }
    auto *block = static_cast<CommonMemBlock *>(std::calloc(1, sizeof(CommonMemBlock)));
    if (!block) return;
    block->address = address;
    block->size = blockSize;
    // New sites are pushed at the head, so the report lists the most recently created sites first.
    if (!site) {
        site = static_cast<CommonMemSite *>(std::calloc(1, sizeof(CommonMemSite)));
        if (!site) {
            std::free(block);
            return;
        }
        site->name = CopySiteName(name);
        site->line = line;
        site->next = g_sites;
        if (g_sites) g_sites->prev = site;
        g_sites = site;
    }
    site->mallocCount++;
    site->sizeHeld += blockSize;
    block->next = site->blocks;
    if (site->blocks) site->blocks->prev = block;
    site->blocks = block;
    site->holdCount++;
}

// Searches every site for the address; the first matching block is removed.
void RecordRelease(void *address, const char *name, int line) {
    MakeTrackerLock();
    CommonLockGuard guard(g_trackerLock);
    if (!guard.Held()) return;
    for (CommonMemSite *site = g_sites; site; site = site->next) {
        for (CommonMemBlock *block = site->blocks; block; block = block->next) {
            if (block->address != address) continue;
            site->freeCount++;
            site->sizeHeld -= block->size;
            if (block->prev)
                block->prev->next = block->next;
            else
                site->blocks = block->next;
            if (block->next) block->next->prev = block->prev;
            std::free(block);
            // Removing the emptied site keeps the list limited to sites that hold something, which
            // HeldBlocks and Report walk.
            if (--site->holdCount <= 0) {
                if (site->prev)
                    site->prev->next = site->next;
                else
                    g_sites = site->next;
                if (site->next) site->next->prev = site->prev;
                std::free(site->name);
                std::free(site);
            }
            return;
        }
    }
    auto *entry = static_cast<CommonMemException *>(std::calloc(1, sizeof(CommonMemException)));
    if (!entry) return;
    entry->address = address;
    entry->name = CopySiteName(name);
    entry->line = line;
    entry->next = g_exceptions;
    g_exceptions = entry;
}

}  // namespace

// The second argument is ignored. A non-positive size returns null before FailNow, so it uses no
// injected allowance.
void *Common_Malloc(int size, void *, const char *name, int line) {
    if (size <= 0) return nullptr;
    if (FailNow()) return nullptr;
    // Rounds up to an even byte count: 5 becomes 6, 6 stays 6.
    size_t rounded = (static_cast<size_t>(size) + 1) & ~static_cast<size_t>(1);
    auto *block = static_cast<char *>(std::malloc(rounded));
    if (!block) return nullptr;
    // Only the first byte is zeroed, making the block an empty string; the rest is left as malloc
    // returned it.
    block[0] = 0;
    if (Tracking()) RecordAllocation(block, rounded, name, line);
    return block;
}

void Common_Free(void *block, const char *name, int line) {
    if (!block) return;
    // The record goes before free so that no other thread can be handed this address and record it
    // before the old record is gone.
    if (Tracking()) RecordRelease(block, name, line);
    std::free(block);
}

char *Common_StrDup(const char *str, const char *name, int line) {
    // A null string returns before FailNow and so uses no allowance.
    if (!str || FailNow()) return nullptr;
    size_t len = std::strlen(str);
    // Room for the terminator, rounded to an even size.
    size_t size = (len + 3) & ~static_cast<size_t>(1);
    auto *copy = static_cast<char *>(std::malloc(size));
    if (!copy) return nullptr;
    std::memcpy(copy, str, len + 1);
    if (Tracking()) RecordAllocation(copy, size, name, line);
    return copy;
}

char *Common_StrnDup(const char *str, int n, const char *name, int line) {
    if (!str || FailNow()) return nullptr;
    // A negative n gives an empty copy; unlike the other two, this size is not rounded.
    if (n < 0) n = 0;
    size_t len = strnlen(str, static_cast<size_t>(n));
    auto *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, str, len);
    copy[len] = 0;
    if (Tracking()) RecordAllocation(copy, len + 1, name, line);
    return copy;
}

char *Common_Strcpy(char *dst, const char *src) {
    return std::strcpy(dst, src);
}

int Common_StrCmp(const char *a, const char *b) {
    // Two nulls compare equal; a single null gives -1 whichever side it is on. The other three
    // comparisons follow the same rule.
    if (!a || !b) return (!a && !b) ? 0 : -1;
    return std::strcmp(a, b);
}

int Common_StriCmp(const char *a, const char *b) {
    if (!a || !b) return (!a && !b) ? 0 : -1;
    return strcasecmp(a, b);
}

int Common_StrnCmp(const char *a, const char *b, int n) {
    if (!a || !b) return (!a && !b) ? 0 : -1;
    return std::strncmp(a, b, static_cast<size_t>(n));
}

int Common_StrniCmp(const char *a, const char *b, int n) {
    if (!a || !b) return (!a && !b) ? 0 : -1;
    return strncasecmp(a, b, static_cast<size_t>(n));
}

void Common_Memory_SetTracking(int on) {
    if (on) {
        // The lock is made before the bit is set, so its own allocation is never tracked.
        MakeTrackerLock();
        g_mode.fetch_or(kModeTrack, std::memory_order_relaxed);
    } else {
        g_mode.fetch_and(~kModeTrack, std::memory_order_relaxed);
    }
}

// A counter rather than a flag, so nested exemptions on one thread work, and only the thread that
// made them is exempt.
CommonMemoryFailureExempt::CommonMemoryFailureExempt() { ++t_failureExempt; }
CommonMemoryFailureExempt::~CommonMemoryFailureExempt() { --t_failureExempt; }

// Any negative n clears the fail bit; zero makes the very next allocation fail.
void Common_Memory_FailAfter(int n) {
    if (n < 0) {
        g_mode.fetch_and(~kModeFail, std::memory_order_relaxed);
        return;
    }
    // The counter is stored before the bit is set, so FailNow never reads a stale allowance once
    // injection is on.
    g_allocationsLeft.store(n, std::memory_order_relaxed);
    g_mode.fetch_or(kModeFail, std::memory_order_relaxed);
}

long long Common_Memory_HeldBlocks() {
    // Returns 0 while the switch is off even if sites recorded earlier still hold blocks.
    if (!Tracking()) return 0;
    MakeTrackerLock();
    CommonLockGuard guard(g_trackerLock);
    long long held = 0;
    for (const CommonMemSite *site = g_sites; site; site = site->next) held += site->holdCount;
    return held;
}

int Common_Memory_GetTracking() {
    return Tracking() ? 1 : 0;
}

// Prints whatever has been recorded, whether or not the switch is on now.
void Common_Memory_Report(FILE *out) {
    if (!out) return;
    MakeTrackerLock();
    CommonLockGuard guard(g_trackerLock);
    if (!guard.Held()) return;
    long long total = 0;
    for (const CommonMemSite *site = g_sites; site; site = site->next) {
        const char *name = site->name ? site->name : "null";
        std::fprintf(
            out, "\n[%s.%d]>Malloc[%lld] Free[%lld] Size[%lld] Exception[%u] Hold[%lld]:\n", name,
            site->line, static_cast<long long>(site->mallocCount),
            static_cast<long long>(site->freeCount), static_cast<long long>(site->sizeHeld),
            site->exceptionCount, static_cast<long long>(site->holdCount));
        // The block's contents are never shown: they may hold secrets.
        for (const CommonMemBlock *block = site->blocks; block; block = block->next)
            std::fprintf(out, "[%p,%08x:%s]", block->address, block->size, name);
        total += site->sizeHeld;
    }
    std::fprintf(out, "\nFree Memory Exception:\n");
    for (const CommonMemException *entry = g_exceptions; entry; entry = entry->next)
        std::fprintf(out, "[%s.%d.%p]", entry->name ? entry->name : "null", entry->line,
                     entry->address);
    std::fprintf(out, "\nTotal Mem Size:%d\n", static_cast<int>(total));
}

// glibc and uClibc-ng (which also defines __GLIBC__) keep freed pages
// until asked: glibc anywhere in its arenas, uClibc-ng only at the top of
// its one heap. musl's allocator unmaps freed groups by itself and offers
// neither call.
void Common_Memory_Configure() {
#if defined(M_ARENA_MAX)
    // Compiled only where the C library defines M_ARENA_MAX; elsewhere this does nothing.
    mallopt(M_ARENA_MAX, COMMON_MEMORY_ARENA_MAX);
#endif
}

void Common_Memory_ReturnToSystem() {
#if defined(__GLIBC__)
    // The pad argument 0 asks glibc to keep no extra space at the top of the heap.
    malloc_trim(0);
#endif
}
