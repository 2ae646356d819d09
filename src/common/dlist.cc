/*
 * Keeps a singly linked chain of caller-owned elements with back links, behind a handle that
 * Common_DList_Init allocates and Common_DList_Destroy frees. Every public call first checks the
 * handle with IsList. It then takes the reader-writer lock through ReadGuard or WriteGuard and
 * works only while bInit is set. Appending and clearing take the write lock; searching, counting
 * and positional reads take the read lock. DropAll passes each non-null element to the destroy
 * function given at Init before freeing its node.
 */
#include "common/dlist.h"

#include <cstdint>
#include <new>

#include "common/memory.h"
#include "common/thread.h"

namespace {
constexpr uint32_t kListMagic = 0x444c5354;  // "DLST"
}

// pData and nSize come from InsertTail unchanged, and nReserved is always written as 0.
struct CommonDListNode {
    void *pData;
    int nSize;
    int nReserved;
    CommonDListNode *pNext;
    // The link that points at this node: removal needs no search.
    CommonDListNode **ppPrev;
};

// tag points at the struct itself and magic holds kListMagic while the handle is alive, so a
// copied struct fails IsList because tag is not its own address. ppTail points at pHead when the
// list is empty and at the last node's pNext otherwise.
struct CommonDLinkList {
    const CommonDLinkList *tag;
    uint32_t magic;
    int bInit;
    CommonDListNode *pHead;
    // Where the next node is linked: appending needs no walk.
    CommonDListNode **ppTail;
    int nCount;
    CommonRWLock *hLock;
    CommonDListDestroy pfnDestroy;
};

namespace {

bool IsList(const CommonDLinkList *list) {
    return list && list->tag == list && list->magic == kListMagic;
}

// Read and write guards over the list's lock; false when it is unusable.
class ReadGuard {
  public:
    // The guard records whether the lock was taken, so the destructor unlocks only then; Ready
    // also needs bInit, which Destroy clears.
    explicit ReadGuard(CommonDLinkList *list)
        : list_(list), held_(Common_RWLock_RLock(list->hLock) == 0) {}
    ~ReadGuard() {
        if (held_) Common_RWLock_UnLock(list_->hLock);
    }
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;
    bool Ready() const { return held_ && list_->bInit; }

  private:
    CommonDLinkList *list_;
    bool held_;
};

class WriteGuard {
  public:
    explicit WriteGuard(CommonDLinkList *list)
        : list_(list), held_(Common_RWLock_WLock(list->hLock) == 0) {}
    ~WriteGuard() {
        if (held_) Common_RWLock_UnLock(list_->hLock);
    }
    WriteGuard(const WriteGuard &) = delete;
    WriteGuard &operator=(const WriteGuard &) = delete;
    bool Held() const { return held_; }
    bool Ready() const { return held_ && list_->bInit; }

  private:
    CommonDLinkList *list_;
    bool held_;
};

// Unlinks every node and hands its element to the destroy function.
void DropAll(CommonDLinkList *list) {
    // The caller holds the write lock. Each pass detaches the head first and points the new head's
    // back link at pHead, so the chain stays consistent while elements are destroyed; a null pData
    // skips the destroy call.
    while (CommonDListNode *node = list->pHead) {
        list->pHead = node->pNext;
        if (node->pNext) node->pNext->ppPrev = &list->pHead;
        if (node->pData) list->pfnDestroy(node->pData);
        TIDE_FREE(node);
    }
    // Resetting the tail to pHead lets the next InsertTail link at the head again.
    list->ppTail = &list->pHead;
    list->nCount = 0;
}

}  // namespace

int Common_DList_Init(CommonDLinkList **out, CommonDListDestroy destroy) {
    if (!out || !destroy) return -1;
    void *block = TIDE_MALLOC(sizeof(CommonDLinkList));
    if (!block) return -1;
    // Placement new value-initialises every field: bInit and nCount are 0 and all pointers null.
    auto *list = new (block) CommonDLinkList{};
    if (Common_RWLock_Create(&list->hLock, nullptr) != 0) {
        TIDE_FREE(list);
        return -1;
    }
    list->pfnDestroy = destroy;
    list->ppTail = &list->pHead;
    list->tag = list;
    list->magic = kListMagic;
    {
        // bInit is set under the write lock, so a reader that takes the read lock afterwards sees
        // the list fully set up.
        WriteGuard guard(list);
        list->bInit = 1;
    }
    *out = list;
    return 0;
}

int Common_DList_InsertTail(CommonDLinkList *list, void *element, int size) {
    if (!IsList(list) || !element) return -1;
    // The node is allocated before the lock is taken, keeping the allocation outside the critical
    // section; if the list is not ready the node is freed and the element stays the caller's.
    auto *node = static_cast<CommonDListNode *>(TIDE_MALLOC(sizeof(CommonDListNode)));
    if (!node) return -1;
    *node = CommonDListNode{element, size, 0, nullptr, nullptr};
    WriteGuard guard(list);
    if (!guard.Ready()) {
        TIDE_FREE(node);
        return -1;
    }
    // Example: on an empty list ppTail is &pHead, so node->ppPrev becomes &pHead, pHead becomes
    // node, ppTail becomes &node->pNext and nCount becomes 1.
    node->ppPrev = list->ppTail;
    *list->ppTail = node;
    list->ppTail = &node->pNext;
    list->nCount++;
    return 0;
}

int Common_DList_DeleteAll(CommonDLinkList *list) {
    if (!IsList(list)) return -1;
    WriteGuard guard(list);
    if (!guard.Ready()) return -1;
    DropAll(list);
    return 0;
}

void *Common_DList_Search(CommonDLinkList *list, const void *key, CommonDListCompare compare) {
    if (!IsList(list) || !compare) return nullptr;
    ReadGuard guard(list);
    if (!guard.Ready()) return nullptr;
    // compare sees each element with the key in head-to-tail order, and the first match is
    // returned while staying in the list.
    for (CommonDListNode *node = list->pHead; node; node = node->pNext)
        if (compare(node->pData, key) == 0) return node->pData;
    return nullptr;
}

int Common_DList_GetCount(CommonDLinkList *list) {
    if (!IsList(list)) return -1;
    ReadGuard guard(list);
    if (!guard.Ready()) return -1;
    return list->nCount;
}

void *Common_DList_GetNode(CommonDLinkList *list, int index) {
    if (!IsList(list) || index < 0) return nullptr;
    ReadGuard guard(list);
    // The range check runs under the lock: with 3 elements index 3 gives null, and index 2 walks
    // two links to the last node.
    if (!guard.Ready() || index >= list->nCount) return nullptr;
    CommonDListNode *node = list->pHead;
    while (node && index-- > 0) node = node->pNext;
    return node ? node->pData : nullptr;
}

int Common_DList_Destroy(CommonDLinkList **handle) {
    if (!handle || !IsList(*handle)) return -1;
    CommonDLinkList *list = *handle;
    *handle = nullptr;
    {
        WriteGuard guard(list);
        if (guard.Held()) DropAll(list);
        // tag and magic are cleared while the lock is held, so IsList fails for this handle from
        // here on.
        list->bInit = 0;
        list->tag = nullptr;
        list->magic = 0;
    }
    Common_RWLock_Destroy(&list->hLock);
    TIDE_FREE(list);
    return 0;
}
