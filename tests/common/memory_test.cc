/*
 * Tests the allocation wrappers: TIDE_MALLOC and the duplication macros, null-tolerant string
 * comparisons, and the optional tracker that accounts blocks per call site and reports them. It
 * also tests injected allocation failures and handing freed pages back to the system. Tracking is
 * process-wide, so the TrackingTest fixture turns it on before each test and off after. A block
 * freed under tracking that was taken before tracking began is reported as an exception.
 */
#include "common/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

TEST(Memory, MallocRefusesNonPositiveSizesAndClearsFirstByte) {
    EXPECT_EQ(TIDE_MALLOC(0), nullptr);
    EXPECT_EQ(TIDE_MALLOC(-5), nullptr);
    // A 1-byte request comes back with its first byte cleared.
    auto *block = static_cast<char *>(TIDE_MALLOC(1));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    block[1] = 'x';  // sizes are rounded up to even
    TIDE_FREE(block);
    TIDE_FREE(nullptr);
}

TEST(Memory, DuplicatesAreTerminatedAndNullTolerant) {
    EXPECT_EQ(TIDE_STRDUP(nullptr), nullptr);
    EXPECT_EQ(TIDE_STRNDUP(nullptr, 3), nullptr);
    struct Case {
        const char *in;
        int n;
        const char *out;
    } cases[] = {{"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"ab", 0, ""}, {"", 4, ""}};
    for (const auto &c : cases) {
        char *copy = TIDE_STRNDUP(c.in, c.n);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.out);
        TIDE_FREE(copy);
    }
    char *copy = TIDE_STRDUP("/Update/Start");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "/Update/Start");
    TIDE_FREE(copy);
}

TEST(Memory, ComparisonsTreatNullAsUnequalToEverything) {
    EXPECT_EQ(Common_StrCmp(nullptr, nullptr), 0);
    EXPECT_EQ(Common_StrCmp(nullptr, "x"), -1);
    EXPECT_EQ(Common_StrCmp("x", nullptr), -1);
    EXPECT_EQ(Common_StrCmp("x", "x"), 0);
    EXPECT_EQ(Common_StriCmp("ABC", "abc"), 0);
    EXPECT_EQ(Common_StriCmp(nullptr, "abc"), -1);
    // StrniCmp ignores case over the first 7 characters, so "/Update" matches "/update", while
    // StrnCmp sees them as different.
    EXPECT_EQ(Common_StrniCmp("/Update/Start", "/update", 7), 0);
    EXPECT_EQ(Common_StrnCmp("/Update/Start", "/update", 7) == 0, false);
    EXPECT_EQ(Common_StrnCmp("abc", nullptr, 1), -1);
    // Two nulls compare equal, and a null against any string gives -1.
    EXPECT_EQ(Common_StrniCmp(nullptr, nullptr, 1), 0);
}

namespace {

// Turns tracking on for one test and reads the report back.
class TrackingTest : public ::testing::Test {
  protected:
    void SetUp() override { Common_Memory_SetTracking(1); }
    void TearDown() override { Common_Memory_SetTracking(0); }
    // open_memstream collects the report in a growing heap buffer that is readable only after
    // fclose and is then released with free.
    static std::string Report() {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        Common_Memory_Report(out);
        fclose(out);
        std::string report(text, size);
        free(text);
        return report;
    }
};

}  // namespace

TEST_F(TrackingTest, AccountsPerSiteAndRecordsForeignReleases) {
    EXPECT_EQ(Common_Memory_GetTracking(), 1);
    void *blocks[2];
    // Two 7-byte requests from one site show as Size[16], each rounded up to 8.
    for (auto &block : blocks) block = Common_Malloc(7, nullptr, "TrackSite", 4242);
    std::string report = Report();
    EXPECT_NE(report.find("\n[TrackSite.4242]>Malloc[2] Free[0] Size[16] Exception[0] Hold[2]:\n"),
              std::string::npos)
        << report;
    char held[64];
    // Each held block is listed by its address and its size 8, written as eight hex digits.
    std::snprintf(held, sizeof held, "[%p,%08x:TrackSite]", blocks[0], 8u);
    EXPECT_NE(report.find(held), std::string::npos) << report;

    Common_Free(blocks[0], "Releaser", 1);
    // After one release the site still holds one block of 8 bytes and counts one Free.
    EXPECT_NE(Report().find("[TrackSite.4242]>Malloc[2] Free[1] Size[8] Exception[0] Hold[1]:"),
              std::string::npos);
    Common_Free(blocks[1], "Releaser", 1);
    EXPECT_EQ(Report().find("[TrackSite.4242]"), std::string::npos)
        << "site kept after its last block";

    // A block taken before tracking began is unknown to the tracker.
    Common_Memory_SetTracking(0);
    void *untracked = Common_Malloc(4, nullptr, "Before", 1);
    Common_Memory_SetTracking(1);
    // This block was freed under tracking but never recorded, so it is listed under the exception
    // heading with the releasing site and line.
    Common_Free(untracked, "LateRelease", 77);
    char exception[64];
    std::snprintf(exception, sizeof exception, "[LateRelease.77.%p]", untracked);
    report = Report();
    EXPECT_NE(report.find("\nFree Memory Exception:\n"), std::string::npos);
    EXPECT_NE(report.find(exception), std::string::npos) << report;
    EXPECT_NE(report.find("\nTotal Mem Size:"), std::string::npos);
}

TEST_F(TrackingTest, DuplicatesAreTrackedAndNamelessSitesShowAsNull) {
    char *copy = Common_StrDup("abcd", nullptr, 9191);  // 4 characters: 6 bytes
    std::string report = Report();
    // A null file name prints as null in the site key.
    EXPECT_NE(report.find("[null.9191]>Malloc[1] Free[0] Size[6]"), std::string::npos) << report;
    Common_Free(copy, nullptr, 0);
    EXPECT_EQ(Report().find("[null.9191]"), std::string::npos);
    Common_Memory_Report(nullptr);
}

TEST(Memory, InjectedFailuresStartAfterTheGivenCountAndEndOnRequest) {
    // FailAfter(2) lets two allocations succeed, here one malloc and one strdup, and then every
    // later one fails until FailAfter(-1).
    Common_Memory_FailAfter(2);
    void *first = TIDE_MALLOC(8);
    char *second = TIDE_STRDUP("x");
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(TIDE_MALLOC(8), nullptr);
    EXPECT_EQ(TIDE_STRNDUP("abc", 2), nullptr);
    EXPECT_EQ(TIDE_STRDUP("y"), nullptr);
    Common_Memory_FailAfter(-1);
    void *third = TIDE_MALLOC(8);
    EXPECT_NE(third, nullptr);
    TIDE_FREE(first);
    TIDE_FREE(second);
    TIDE_FREE(third);
}

TEST_F(TrackingTest, HeldBlocksCountsWhatIsStillAllocated) {
    const long long before = Common_Memory_HeldBlocks();
    void *block = TIDE_MALLOC(10);
    // Counted only while tracking is on, which the fixture ensures.
    EXPECT_EQ(Common_Memory_HeldBlocks(), before + 1);
    TIDE_FREE(block);
    EXPECT_EQ(Common_Memory_HeldBlocks(), before);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TIDE_REAL_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TIDE_REAL_MALLOC 0
#endif
#endif
// The camera build's tests run under an emulator that ignores the page
// advice the allocator gives back memory with.
#if !defined(TIDE_REAL_MALLOC) && defined(__GLIBC__) && !defined(__mips__)
#define TIDE_REAL_MALLOC 1
#endif
#ifndef TIDE_REAL_MALLOC
#define TIDE_REAL_MALLOC 0
#endif

#if TIDE_REAL_MALLOC
namespace {
// Reads the resident page count, the second field of /proc/self/statm, and converts it to kB; the
// result is negative if the file cannot be opened or parsed.
long ResidentKb() {
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
}  // namespace
#endif

TEST(Memory, FreedPagesGoBackToTheSystemWhenAsked) {
#if !TIDE_REAL_MALLOC
    GTEST_SKIP() << "needs the C library's allocator";
#else
    // 32 MB of request-sized blocks; every 256th stays, so that the heap
    // cannot simply shrink from its top.
    constexpr int kBlocks = 256 * 1024;
    constexpr int kSize = 120;
    std::vector<void *> blocks(kBlocks);
    for (void *&b : blocks) {
        b = TIDE_MALLOC(kSize);
        ASSERT_NE(b, nullptr);
        std::memset(b, 1, kSize);
    }
    const long full = ResidentKb();
    for (int i = 0; i < kBlocks; ++i)
        if (i % 256 != 0) TIDE_FREE(blocks[i]);
    Common_Memory_ReturnToSystem();
    // This reading, taken after ReturnToSystem, is the one that must fall below half of the full
    // reading.
    const long after = ResidentKb();
    // The remaining blocks are freed only after the reading, so they stay in place across the heap
    // while it is measured.
    for (int i = 0; i < kBlocks; i += 256) TIDE_FREE(blocks[i]);
    // Of every 30 kB, one page stays held: well over half must go back,
    // whatever the allocator's own headers add to the blocks.
    EXPECT_LT(after, full / 2) << "resident kB: " << full << " then " << after;
#endif
}
