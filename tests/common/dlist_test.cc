/*
 * Exercises the doubly linked list through a fixture that creates an empty list whose destructor
 * records each element's text in g_destroyed and then frees it. Elements are heap copies made with
 * TIDE_STRDUP, so once inserted the list owns them and releases them on DeleteAll or Destroy. The
 * tests cover insertion order and index bounds, destruction order and reuse after clearing,
 * first-match search, refusal of null and unrecognised handles, and that failed allocations leave
 * nothing allocated.
 */
#include "common/dlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/memory.h"

namespace {

// Cleared in SetUp so each test sees only its own destructions, in the order the list made them.
std::vector<std::string> g_destroyed;

void DestroyElement(void *element) {
    g_destroyed.emplace_back(static_cast<char *>(element));
    TIDE_FREE(element);
}

int CompareByPrefix(const void *element, const void *key) {
    const auto *k = static_cast<const char *>(key);
    return std::strncmp(static_cast<const char *>(element), k, std::strlen(k));
}

class DListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_destroyed.clear();
        ASSERT_EQ(Common_DList_Init(&list_, DestroyElement), 0);
    }
    void TearDown() override { Common_DList_Destroy(&list_); }
    void Append(const char *text) {
        ASSERT_EQ(Common_DList_InsertTail(list_, TIDE_STRDUP(text), 4), 0);
    }
    CommonDLinkList *list_ = nullptr;
};

}  // namespace

TEST_F(DListTest, KeepsInsertionOrderAndRefusesOutOfRangeIndexes) {
    EXPECT_EQ(Common_DList_GetCount(list_), 0);
    EXPECT_EQ(Common_DList_GetNode(list_, 0), nullptr);
    Append("eth0");
    Append("wlan0");
    Append("lo");
    EXPECT_EQ(Common_DList_GetCount(list_), 3);
    const char *expected[] = {"eth0", "wlan0", "lo"};
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(static_cast<char *>(Common_DList_GetNode(list_, i)), expected[i]);
    EXPECT_EQ(Common_DList_GetNode(list_, 3), nullptr);
    EXPECT_EQ(Common_DList_GetNode(list_, -1), nullptr);
}

TEST_F(DListTest, DeleteAllDestroysInOrderAndListStaysUsable) {
    Append("a");
    Append("b");
    Append("c");
    EXPECT_EQ(Common_DList_DeleteAll(list_), 0);
    // DeleteAll destroys from head to tail, the same order the elements were appended in.
    EXPECT_EQ(g_destroyed, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Common_DList_GetCount(list_), 0);
    Append("d");
    EXPECT_EQ(Common_DList_GetCount(list_), 1);
    EXPECT_STREQ(static_cast<char *>(Common_DList_GetNode(list_, 0)), "d");
}

TEST_F(DListTest, SearchReturnsTheFirstMatch) {
    Append("192.0.2.1 first");
    Append("192.0.2.1 second");
    Append("198.51.100.7");
    EXPECT_STREQ(static_cast<char *>(Common_DList_Search(list_, "192.0.2.1", CompareByPrefix)),
                 "192.0.2.1 first");
    EXPECT_EQ(Common_DList_Search(list_, "203.0.113.1", CompareByPrefix), nullptr);
    // With no comparison function the search is expected to find nothing.
    EXPECT_EQ(Common_DList_Search(list_, "x", nullptr), nullptr);
}

TEST_F(DListTest, BadArgumentsAndHandles) {
    CommonDLinkList *other = nullptr;
    EXPECT_EQ(Common_DList_Init(&other, nullptr), -1);
    EXPECT_EQ(Common_DList_Init(nullptr, DestroyElement), -1);
    EXPECT_EQ(Common_DList_InsertTail(list_, nullptr, 0), -1);
    EXPECT_EQ(Common_DList_InsertTail(nullptr, list_, 0), -1);
    EXPECT_EQ(Common_DList_GetCount(nullptr), -1);
    EXPECT_EQ(Common_DList_DeleteAll(nullptr), -1);
    EXPECT_EQ(Common_DList_GetNode(nullptr, 0), nullptr);
    // A zeroed buffer cast to a list handle was never made by Init, and each call on it is
    // expected to return -1.
    alignas(16) unsigned char zeros[128] = {};
    auto *foreign = reinterpret_cast<CommonDLinkList *>(zeros);
    EXPECT_EQ(Common_DList_GetCount(foreign), -1);
    EXPECT_EQ(Common_DList_InsertTail(foreign, zeros, 1), -1);
    EXPECT_EQ(Common_DList_Destroy(&foreign), -1);
}

TEST_F(DListTest, OutOfMemoryLeavesTheElementWithTheCallerAndNothingAllocated) {
    // Tracking must be on for HeldBlocks to count, and it is read before any failure is injected.
    Common_Memory_SetTracking(1);
    const long long before = Common_Memory_HeldBlocks();
    char element[] = "caller's";
    // FailAfter(0) makes the very next allocation fail until FailAfter(-1) ends it. The element is
    // a stack array, so g_destroyed staying empty shows the failed insert did not pass it to the
    // destructor.
    Common_Memory_FailAfter(0);
    EXPECT_EQ(Common_DList_InsertTail(list_, element, sizeof element), -1);
    CommonDLinkList *other = nullptr;
    EXPECT_EQ(Common_DList_Init(&other, DestroyElement), -1);
    EXPECT_EQ(other, nullptr);
    Common_Memory_FailAfter(-1);
    EXPECT_EQ(Common_DList_GetCount(list_), 0);
    EXPECT_TRUE(g_destroyed.empty());
    // An unchanged block count shows that neither the failed insert nor the failed Init kept a
    // partial allocation.
    EXPECT_EQ(Common_Memory_HeldBlocks(), before);
    Common_Memory_SetTracking(0);
}
