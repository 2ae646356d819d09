// Named recursive locks, writer-preferring reader-writer locks, counting
// semaphores with a polled time-out, and named threads.
//
// Every object is reached through a handle variable the caller owns: null
// before creation, filled by the create call, emptied by the destroy call.
// Every operation checks the handle first and answers -1 for a null or
// foreign one instead of touching memory it does not own.
#pragma once

#include "common/thread_annotations.h"

struct TIDE_CAPABILITY("mutex") CommonLock;
struct CommonRWLock;
struct CommonSem;
struct CommonThreadRec;

// Locks: recursive; the owning thread may lock again and must unlock as often.
// Lock operations return 0, the thread library's error number (Common_TryLock
// when another thread holds the lock), or -1 for a null or foreign handle.
int Common_Lock_Create(CommonLock **handle, const char *name);
int Common_Lock(CommonLock *lock);
int Common_UnLock(CommonLock *lock);
int Common_TryLock(CommonLock *lock);
// The caller must not hold the lock.
int Common_Lock_Destroy(CommonLock **handle);

// Reader-writer locks: once a writer waits, new readers wait behind it, so a
// thread must not take a read lock it already holds.
int Common_RWLock_Create(CommonRWLock **handle, const char *name);
int Common_RWLock_RLock(CommonRWLock *lock);
int Common_RWLock_WLock(CommonRWLock *lock);
int Common_RWLock_UnLock(CommonRWLock *lock);
// For owners that do end (tests, short-lived objects); nobody may hold it.
int Common_RWLock_Destroy(CommonRWLock **handle);

// Semaphores. Common_Sem_TryPend returns 0 when it took the count, -3 when
// timeoutMs passed first (a time-out of 0 makes exactly one attempt).
inline constexpr int COMMON_SEM_TIMEOUT = -3;
int Common_Sem_Create(CommonSem **handle, int initial, int reserved1, int reserved2);
int Common_Sem_Post(CommonSem *sem);
int Common_Sem_TryPend(CommonSem *sem, unsigned timeoutMs);
int Common_Sem_Destroy(CommonSem **handle);

// Threads. The entry function receives the thread's handle and the user
// data. COMMON_THREAD_DETACHED makes a thread whose record is reclaimed
// automatically after it ends; a joinable thread is joined and released by
// its owner's Common_Thread_Destroy. The name (kernel name: its last 15
// characters) shows in log lines and in ps.
inline constexpr unsigned COMMON_THREAD_DETACHED = 2;
// The stack every thread made here gets. The C library's default is the
// process's stack limit (8 MiB on most systems), reserved per thread: with
// a connection thread per client that is hundreds of MiB of address space
// on a camera with a few MiB of RAM. The agent keeps its large buffers on
// the heap; its deepest path (JSON nested COMMON_JSON_MAX_DEPTH deep,
// parsed and printed recursively) stays far inside this. Sanitizer builds
// grow every frame several times over and get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COMMON_THREAD_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COMMON_THREAD_STACK_SANITIZED 1
#endif
#endif
#ifdef COMMON_THREAD_STACK_SANITIZED
inline constexpr unsigned COMMON_THREAD_STACK_SIZE = 1024 * 1024;
#else
inline constexpr unsigned COMMON_THREAD_STACK_SIZE = 256 * 1024;
#endif
using CommonThreadEntry = void (*)(CommonThreadRec *thread, void *userData);
int Common_Thread_Create(CommonThreadRec **handle, const char *name, int reserved, unsigned flags,
                         CommonThreadEntry entry, void *userData);
// Waits for a joinable thread to end and releases it; a detached thread or
// the calling thread itself is only marked for reaping. *handle is null after.
int Common_Thread_Destroy(CommonThreadRec **handle);
int Common_Thread_Detach(CommonThreadRec *thread);
// The calling thread's handle; null on threads not started here (main).
CommonThreadRec *Common_Thread_Self();
// Records listed now: running threads, and ended detached ones not yet
// reaped (for diagnosis).
int Common_Thread_ListedCount();

// Scoped holder of a CommonLock for C++ callers.
class TIDE_SCOPED_CAPABILITY CommonLockGuard {
  public:
    explicit CommonLockGuard(CommonLock *lock) TIDE_ACQUIRE(lock);
    ~CommonLockGuard() TIDE_RELEASE();
    CommonLockGuard(const CommonLockGuard &) = delete;
    CommonLockGuard &operator=(const CommonLockGuard &) = delete;
    // False when the handle was null or foreign and nothing is held.
    bool Held() const { return held_; }

  private:
    CommonLock *lock_;
    bool held_;
};
