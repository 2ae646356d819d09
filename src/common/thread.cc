#include "common/thread.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/memory.h"

// Each record carries its own address as a tag and a per-kind magic word:
// an operation touches the object only when both match, so a handle of
// another kind, or one that was never made here, is refused.
namespace {
constexpr uint32_t kLockMagic = 0x4c4f434b;    // "LOCK"
constexpr uint32_t kRWLockMagic = 0x52574c4b;  // "RWLK"
constexpr uint32_t kSemMagic = 0x53454d41;     // "SEMA"
// The line under which lock names are attributed by the memory tracker.
constexpr int kLockNameLine = 512;
constexpr int kTrackerNameMax = 96;
// How often a semaphore wait with a time-out tries again.
constexpr long kSemPollNs = 10 * 1000 * 1000;
// The kernel keeps at most this many characters of a thread's name.
constexpr size_t kKernelNameMax = 15;
}  // namespace

struct CommonLock {
    const CommonLock *tag;
    uint32_t magic;
    char *name;
    pthread_mutex_t mutex;
};

struct CommonRWLock {
    const CommonRWLock *tag;
    uint32_t magic;
    char *name;
    pthread_rwlock_t rwlock;
};

struct CommonSem {
    const CommonSem *tag;
    uint32_t magic;
    sem_t sem;
};

struct CommonThreadRec {
    CommonThreadRec *tag;
    char *name;
    CommonThreadEntry entry;
    void *userData;
    bool detached;  // thread-list lock
    // Set by the thread itself without the list lock; read by reapers under it.
    std::atomic<bool> finished;
    // Set by the creator under the list lock; read by the thread without it.
    std::atomic<bool> registered;
    bool hasThread;  // false once joined
    pthread_t thread;
    CommonThreadRec *prev;
    CommonThreadRec *next;
};

namespace {

bool IsLock(const CommonLock *lock) {
    return lock && lock->tag == lock && lock->magic == kLockMagic;
}
bool IsRWLock(const CommonRWLock *lock) {
    return lock && lock->tag == lock && lock->magic == kRWLockMagic;
}
bool IsSem(const CommonSem *sem) {
    return sem && sem->tag == sem && sem->magic == kSemMagic;
}

char *CopyName(const char *name, const char *creator) {
    if (!name) return nullptr;
    char trackerName[kTrackerNameMax];
    std::snprintf(trackerName, sizeof trackerName, "%s_%s", creator, name);
    return Common_StrDup(name, trackerName, kLockNameLine);
}

}  // namespace

// ---- Locks ----------------------------------------------------------------

int Common_Lock_Create(CommonLock **handle, const char *name) {
    if (!handle || *handle) return -1;
    // Taken from the C library directly: the memory tracker's own lock is one of these.
    auto *lock = static_cast<CommonLock *>(std::calloc(1, sizeof(CommonLock)));
    if (!lock) return -1;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&lock->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        std::free(lock);
        return -1;
    }
    lock->name = CopyName(name, "Common_Lock_Create");
    lock->tag = lock;
    lock->magic = kLockMagic;
    *handle = lock;
    return 0;
}

int Common_Lock(CommonLock *lock) {
    if (!IsLock(lock)) return -1;
    return pthread_mutex_lock(&lock->mutex);
}

int Common_UnLock(CommonLock *lock) {
    if (!IsLock(lock)) return -1;
    return pthread_mutex_unlock(&lock->mutex);
}

int Common_TryLock(CommonLock *lock) {
    if (!IsLock(lock)) return -1;
    return pthread_mutex_trylock(&lock->mutex);
}

int Common_Lock_Destroy(CommonLock **handle) {
    if (!handle || !IsLock(*handle)) return -1;
    CommonLock *lock = *handle;
    *handle = nullptr;
    lock->tag = nullptr;
    lock->magic = 0;
    pthread_mutex_destroy(&lock->mutex);
    Common_Free(lock->name, __func__, __LINE__);
    std::free(lock);
    return 0;
}

CommonLockGuard::CommonLockGuard(CommonLock *lock) TIDE_NO_THREAD_SAFETY_ANALYSIS
    : lock_(lock),
      held_(Common_Lock(lock) == 0) {}

CommonLockGuard::~CommonLockGuard() TIDE_NO_THREAD_SAFETY_ANALYSIS {
    if (held_) Common_UnLock(lock_);
}

// ---- Reader-writer locks ----------------------------------------------------

int Common_RWLock_Create(CommonRWLock **handle, const char *name) {
    if (!handle || *handle) return -1;
    auto *lock = static_cast<CommonRWLock *>(std::calloc(1, sizeof(CommonRWLock)));
    if (!lock) return -1;
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // Writers first: a stream of readers must not starve the thread that
    // rebuilds the list.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    int rc = pthread_rwlock_init(&lock->rwlock, &attr);
    pthread_rwlockattr_destroy(&attr);
    if (rc != 0) {
        std::free(lock);
        return -1;
    }
    lock->name = name ? Common_StrDup(name, "Common_RWLock_Create", __LINE__) : nullptr;
    lock->tag = lock;
    lock->magic = kRWLockMagic;
    *handle = lock;
    return 0;
}

int Common_RWLock_RLock(CommonRWLock *lock) {
    if (!IsRWLock(lock)) return -1;
    return pthread_rwlock_rdlock(&lock->rwlock);
}

int Common_RWLock_WLock(CommonRWLock *lock) {
    if (!IsRWLock(lock)) return -1;
    return pthread_rwlock_wrlock(&lock->rwlock);
}

int Common_RWLock_UnLock(CommonRWLock *lock) {
    if (!IsRWLock(lock)) return -1;
    return pthread_rwlock_unlock(&lock->rwlock);
}

int Common_RWLock_Destroy(CommonRWLock **handle) {
    if (!handle || !IsRWLock(*handle)) return -1;
    CommonRWLock *lock = *handle;
    *handle = nullptr;
    lock->tag = nullptr;
    lock->magic = 0;
    pthread_rwlock_destroy(&lock->rwlock);
    Common_Free(lock->name, __func__, __LINE__);
    std::free(lock);
    return 0;
}

// ---- Semaphores -------------------------------------------------------------

int Common_Sem_Create(CommonSem **handle, int initial, int, int) {
    if (!handle) return -1;
    auto *sem = static_cast<CommonSem *>(TIDE_MALLOC(sizeof(CommonSem)));
    if (!sem) return -1;
    if (initial < 0) initial = 0;
    if (sem_init(&sem->sem, 0, static_cast<unsigned>(initial)) != 0) {
        TIDE_FREE(sem);
        return -1;
    }
    sem->tag = sem;
    sem->magic = kSemMagic;
    *handle = sem;
    return 0;
}

int Common_Sem_Post(CommonSem *sem) {
    if (!IsSem(sem)) return -1;
    return sem_post(&sem->sem) == 0 ? 0 : -1;
}

namespace {
int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace

int Common_Sem_TryPend(CommonSem *sem, unsigned timeoutMs) {
    if (!IsSem(sem)) return -1;
    const int64_t start = MonotonicMs();
    for (;;) {
        if (sem_trywait(&sem->sem) == 0) return 0;
        if (MonotonicMs() - start >= static_cast<int64_t>(timeoutMs)) return COMMON_SEM_TIMEOUT;
        timespec pause{0, kSemPollNs};
        nanosleep(&pause, nullptr);
    }
}

int Common_Sem_Destroy(CommonSem **handle) {
    if (!handle || !IsSem(*handle)) return -1;
    CommonSem *sem = *handle;
    sem->tag = nullptr;
    sem->magic = 0;
    sem_destroy(&sem->sem);
    TIDE_FREE(sem);
    *handle = nullptr;
    return 0;
}

// ---- Threads ----------------------------------------------------------------
//
// Every thread started here is joinable at the system level. A detached one
// stays listed after its entry function returns and is joined and released
// by whichever thread next creates a thread or ends its own: nothing is
// left behind, and no record is freed while its thread may still run.

namespace {

CommonLock *g_listLock = nullptr;
std::once_flag g_listLockOnce;
CommonThreadRec *g_threads TIDE_GUARDED_BY(g_listLock) = nullptr;
thread_local CommonThreadRec *t_self = nullptr;

void MakeListLock() {
    std::call_once(g_listLockOnce,
                   [] { Common_Lock_Create(&g_listLock, "Common_ThreadCreateLock"); });
}

void ListLock() TIDE_ACQUIRE(g_listLock) TIDE_NO_THREAD_SAFETY_ANALYSIS {
    Common_Lock(g_listLock);
}
void ListUnlock() TIDE_RELEASE(g_listLock) TIDE_NO_THREAD_SAFETY_ANALYSIS {
    Common_UnLock(g_listLock);
}

void Unlink(CommonThreadRec *rec) TIDE_REQUIRES(g_listLock) {
    if (rec->prev)
        rec->prev->next = rec->next;
    else
        g_threads = rec->next;
    if (rec->next) rec->next->prev = rec->prev;
    rec->prev = rec->next = nullptr;
}

CommonThreadRec *Find(const CommonThreadRec *handle) TIDE_REQUIRES(g_listLock) {
    for (CommonThreadRec *rec = g_threads; rec; rec = rec->next)
        if (rec->tag == handle) return rec;
    return nullptr;
}

// Unlinks every other detached, registered, finished record; they are
// joined and released by ReleaseReaped once the lock is given up.
CommonThreadRec *CollectFinished(const CommonThreadRec *self) TIDE_REQUIRES(g_listLock) {
    CommonThreadRec *reaped = nullptr;
    for (CommonThreadRec *rec = g_threads, *next; rec; rec = next) {
        next = rec->next;
        if (rec == self || !rec->detached || !rec->registered.load(std::memory_order_acquire) ||
            !rec->finished.load(std::memory_order_acquire))
            continue;
        Unlink(rec);
        rec->next = reaped;
        reaped = rec;
    }
    return reaped;
}

void FreeRecord(CommonThreadRec *rec) {
    rec->tag = nullptr;
    Common_Free(rec->name, "Common_Thread_Destroy", __LINE__);
    rec->~CommonThreadRec();
    Common_Free(rec, "Common_Thread_Destroy", __LINE__);
}

void ReleaseReaped(CommonThreadRec *reaped) {
    while (reaped) {
        CommonThreadRec *next = reaped->next;
        pthread_join(reaped->thread, nullptr);
        reaped->hasThread = false;
        FreeRecord(reaped);
        reaped = next;
    }
}

// For a caller that took the list lock with Common_TryLock, which the
// analysis cannot follow.
CommonThreadRec *CollectAndUnlock(const CommonThreadRec *self) TIDE_NO_THREAD_SAFETY_ANALYSIS {
    CommonThreadRec *reaped = CollectFinished(self);
    ListUnlock();
    return reaped;
}

void SetKernelName(const char *name) {
    size_t len = std::strlen(name);
    // The kernel cuts names to 15 characters; the end tells threads apart better.
    prctl(PR_SET_NAME, len <= kKernelNameMax ? name : name + (len - kKernelNameMax), 0, 0, 0);
}

void *ThreadMain(void *arg) {
    auto *rec = static_cast<CommonThreadRec *>(arg);
    t_self = rec;
    if (rec->entry) {
        if (rec->name && rec->name[0]) SetKernelName(rec->name);
        rec->entry(rec, rec->userData);
    }
    // An ending thread never waits for the list: reaping is left to whoever
    // next gets it.
    if (!rec->registered.load(std::memory_order_acquire) || Common_TryLock(g_listLock) != 0) {
        rec->finished.store(true, std::memory_order_release);
        return nullptr;
    }
    CommonThreadRec *reaped = CollectAndUnlock(rec);
    rec->finished.store(true, std::memory_order_release);
    ReleaseReaped(reaped);
    return nullptr;
}

}  // namespace

int Common_Thread_Create(CommonThreadRec **handle, const char *name, int, unsigned flags,
                         CommonThreadEntry entry, void *userData) {
    if (!handle || *handle) return -1;
    MakeListLock();
    if (!g_listLock) return -1;
    void *block = TIDE_MALLOC(sizeof(CommonThreadRec));
    if (!block) return -1;
    auto *rec = new (block) CommonThreadRec{};
    rec->tag = rec;
    rec->name = name ? TIDE_STRDUP(name) : nullptr;
    rec->entry = entry;
    rec->userData = userData;
    rec->detached = (flags & COMMON_THREAD_DETACHED) != 0;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        FreeRecord(rec);
        return -1;
    }
    pthread_attr_setstacksize(&attr, COMMON_THREAD_STACK_SIZE);
    ListLock();
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, ThreadMain, rec);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        ListUnlock();
        FreeRecord(rec);
        return -1;
    }
    rec->thread = thread;
    rec->hasThread = true;
    *handle = rec;
    rec->next = g_threads;
    if (g_threads) g_threads->prev = rec;
    g_threads = rec;
    CommonThreadRec *reaped = CollectFinished(rec);
    rec->registered.store(true, std::memory_order_release);
    ListUnlock();
    ReleaseReaped(reaped);
    return 0;
}

int Common_Thread_Destroy(CommonThreadRec **handle) {
    if (!handle || !*handle) return -1;
    MakeListLock();
    ListLock();
    CommonThreadRec *rec = Find(*handle);
    *handle = nullptr;
    if (!rec || rec->detached) {
        ListUnlock();
        return 0;
    }
    if (rec == Common_Thread_Self()) {
        // Joining oneself is impossible: the record is reaped after the thread ends.
        Common_Thread_Detach(rec);
        ListUnlock();
        return 0;
    }
    pthread_t thread = rec->thread;
    bool joinable = rec->hasThread;
    rec->hasThread = false;
    Unlink(rec);
    ListUnlock();
    if (joinable) pthread_join(thread, nullptr);
    FreeRecord(rec);
    return 0;
}

int Common_Thread_Detach(CommonThreadRec *thread) {
    if (!thread) return -1;
    MakeListLock();
    ListLock();
    if (CommonThreadRec *rec = Find(thread)) rec->detached = true;
    ListUnlock();
    return 0;
}

CommonThreadRec *Common_Thread_Self() {
    CommonThreadRec *self = t_self;
    return (self && self->registered.load(std::memory_order_acquire)) ? self : nullptr;
}

int Common_Thread_ListedCount() {
    MakeListLock();
    ListLock();
    int count = 0;
    for (const CommonThreadRec *rec = g_threads; rec; rec = rec->next) ++count;
    ListUnlock();
    return count;
}
