/*
 * Checks the threading primitives against real threads: recursive locks that refuse handles their
 * own create did not make, a reader-writer lock that lets a waiting writer in before new readers,
 * semaphores with timed pends, and thread records that destroy either joins or detaches. Thread
 * entries are captureless lambdas that receive a stack struct through the void pointer, because
 * the entry is a plain function taking the record and that pointer. Common_Thread_ListedCount
 * exposes how many records are listed. The tests compare it with its value at the start and keep
 * creating probe threads, because each creation reaps detached threads that have ended.
 */
#include "common/thread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "common/memory.h"

TEST(Lock, IsRecursiveAndRefusesBadHandles) {
    CommonLock *lock = nullptr;
    ASSERT_EQ(Common_Lock_Create(&lock, "Update_Lock"), 0);
    CommonLock *kept = lock;
    // Creating into a handle that is already set fails and leaves the handle as it was.
    EXPECT_EQ(Common_Lock_Create(&lock, "again"), -1);
    EXPECT_EQ(lock, kept);

    // Two locks followed by two unlocks from the same thread all succeed, because the lock is
    // recursive.
    EXPECT_EQ(Common_Lock(lock), 0);
    EXPECT_EQ(Common_Lock(lock), 0);
    EXPECT_EQ(Common_UnLock(lock), 0);
    EXPECT_EQ(Common_UnLock(lock), 0);

    EXPECT_EQ(Common_Lock(nullptr), -1);
    EXPECT_EQ(Common_UnLock(nullptr), -1);
    EXPECT_EQ(Common_TryLock(nullptr), -1);
    // A record of another kind, or plain memory, is not a lock.
    CommonRWLock *rw = nullptr;
    ASSERT_EQ(Common_RWLock_Create(&rw, "list"), 0);
    EXPECT_EQ(Common_Lock(reinterpret_cast<CommonLock *>(rw)), -1);
    alignas(16) unsigned char zeros[256] = {};
    // Zeroed memory is refused by the lock, read-write lock and semaphore calls alike rather than
    // used.
    EXPECT_EQ(Common_Lock(reinterpret_cast<CommonLock *>(zeros)), -1);
    EXPECT_EQ(Common_RWLock_RLock(reinterpret_cast<CommonRWLock *>(zeros)), -1);
    EXPECT_EQ(Common_Sem_Post(reinterpret_cast<CommonSem *>(zeros)), -1);

    // Destroy nulls the handle, so a second destroy finds nothing and returns -1.
    EXPECT_EQ(Common_Lock_Destroy(&lock), 0);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(Common_Lock_Destroy(&lock), -1);
    EXPECT_EQ(Common_Lock_Destroy(nullptr), -1);
    EXPECT_EQ(Common_RWLock_Destroy(&rw), 0);
}

TEST(Lock, TryLockReportsAnotherHolder) {
    CommonLock *lock = nullptr;
    ASSERT_EQ(Common_Lock_Create(&lock, nullptr), 0);
    // The main thread holds the lock before the other thread tries it.
    ASSERT_EQ(Common_Lock(lock), 0);
    std::atomic<int> seen{-1};
    CommonThreadRec *thread = nullptr;
    struct Ctx {
        CommonLock *lock;
        std::atomic<int> *seen;
    } ctx{lock, &seen};
    ASSERT_EQ(Common_Thread_Create(
                  &thread, "trylock", 0, 0,
                  [](CommonThreadRec *, void *data) {
                      auto *c = static_cast<Ctx *>(data);
                      c->seen->store(Common_TryLock(c->lock));
                  },
                  &ctx),
              0);
    // Destroying a joinable thread joins it, so seen is final when it is read below.
    ASSERT_EQ(Common_Thread_Destroy(&thread), 0);
    // The result is neither 0 (the lock was taken) nor -1 (a bad handle): it is some other code
    // for a lock held by another thread.
    EXPECT_NE(seen.load(), 0);
    EXPECT_NE(seen.load(), -1);
    Common_UnLock(lock);
    Common_Lock_Destroy(&lock);
}

TEST(LockGuard, HoldsUntilScopeEnds) {
    CommonLock *lock = nullptr;
    ASSERT_EQ(Common_Lock_Create(&lock, "guarded"), 0);
    {
        CommonLockGuard guard(lock);
        EXPECT_TRUE(guard.Held());
        // Held by this thread: the recursive lock lets it in again.
        EXPECT_EQ(Common_TryLock(lock), 0);
        Common_UnLock(lock);
    }
    CommonLockGuard none(nullptr);
    // A guard built on a null lock reports that it holds nothing.
    EXPECT_FALSE(none.Held());
    Common_Lock_Destroy(&lock);
}

TEST(RWLock, WaitingWriterGoesBeforeNewReaders) {
    CommonRWLock *rw = nullptr;
    ASSERT_EQ(Common_RWLock_Create(&rw, nullptr), 0);
    // The main thread's read hold makes the writer block when it asks.
    ASSERT_EQ(Common_RWLock_RLock(rw), 0);
    struct Ctx {
        CommonRWLock *rw;
        std::atomic<int> order{0};
        // order hands out 1 and 2 in the order the threads get in.
        std::atomic<int> writerAt{0}, readerAt{0};
    } ctx{rw};
    CommonThreadRec *writer = nullptr;
    CommonThreadRec *reader = nullptr;
    ASSERT_EQ(Common_Thread_Create(
                  &writer, "writer", 0, 0,
                  [](CommonThreadRec *, void *data) {
                      auto *c = static_cast<Ctx *>(data);
                      Common_RWLock_WLock(c->rw);
                      c->writerAt = ++c->order;
                      Common_RWLock_UnLock(c->rw);
                  },
                  &ctx),
              0);
    // The pause gives the writer time to block on the lock before the reader starts.
    Common_Sleep(0, 100000);  // the writer is now waiting
    ASSERT_EQ(Common_Thread_Create(
                  &reader, "reader", 0, 0,
                  [](CommonThreadRec *, void *data) {
                      auto *c = static_cast<Ctx *>(data);
                      Common_RWLock_RLock(c->rw);
                      c->readerAt = ++c->order;
                      Common_RWLock_UnLock(c->rw);
                  },
                  &ctx),
              0);
    Common_Sleep(0, 100000);
    // A reader let in alongside the main thread's read hold would already have set readerAt to 1.
    EXPECT_EQ(ctx.readerAt.load(), 0) << "a new reader overtook the waiting writer";
    // Dropping the main thread's read hold lets the queued writer in first. Destroying the threads
    // then joins both.
    Common_RWLock_UnLock(rw);
    Common_Thread_Destroy(&writer);
    Common_Thread_Destroy(&reader);
    EXPECT_EQ(ctx.writerAt.load(), 1);
    EXPECT_EQ(ctx.readerAt.load(), 2);
    Common_RWLock_Destroy(&rw);
}

TEST(Sem, TimesOutOrTakesThePostedCount) {
    CommonSem *sem = nullptr;
    // The count starts empty, as the immediate time-out of the first pend shows.
    ASSERT_EQ(Common_Sem_Create(&sem, 0, 0, 0), 0);
    EXPECT_EQ(Common_Sem_TryPend(sem, 0), COMMON_SEM_TIMEOUT);

    int64_t start = Common_GetSystemCount64();
    EXPECT_EQ(Common_Sem_TryPend(sem, 100), COMMON_SEM_TIMEOUT);
    // The timed pend lasts at least its time-out, measured with the same counter.
    EXPECT_GE(Common_GetSystemCount64() - start, 100);

    ASSERT_EQ(Common_Sem_Post(sem), 0);
    // One post lets exactly one pend through without waiting.
    EXPECT_EQ(Common_Sem_TryPend(sem, 0), 0);

    // A post from another thread ends the wait early.
    CommonThreadRec *poster = nullptr;
    ASSERT_EQ(Common_Thread_Create(
                  &poster, "poster", 0, 0,
                  [](CommonThreadRec *, void *data) {
                      Common_Sleep(0, 50000);
                      Common_Sem_Post(static_cast<CommonSem *>(data));
                  },
                  sem),
              0);
    // The pend returns 0 as soon as the poster posts, long before its limit.
    EXPECT_EQ(Common_Sem_TryPend(sem, 60000), 0);
    Common_Thread_Destroy(&poster);

    EXPECT_EQ(Common_Sem_TryPend(nullptr, 0), -1);
    EXPECT_EQ(Common_Sem_Post(nullptr), -1);
    EXPECT_EQ(Common_Sem_Create(nullptr, 0, 0, 0), -1);
    // Destroy nulls the handle, and a second destroy fails.
    EXPECT_EQ(Common_Sem_Destroy(&sem), 0);
    EXPECT_EQ(sem, nullptr);
    EXPECT_EQ(Common_Sem_Destroy(&sem), -1);
}

namespace {
struct NameProbe {
    // PR_GET_NAME writes at most 16 bytes including the NUL; the seventeenth byte stays zero.
    char kernelName[17] = {};
    CommonThreadRec *self = nullptr;
    CommonThreadRec *handleArg = nullptr;
};
void ProbeName(CommonThreadRec *thread, void *data) {
    auto *probe = static_cast<NameProbe *>(data);
    // Reads the kernel name from inside the new thread, so it shows the name the thread actually
    // got.
    prctl(PR_GET_NAME, probe->kernelName, 0, 0, 0);
    probe->handleArg = thread;
    // The record the library reports as the current thread, read from within the entry.
    probe->self = Common_Thread_Self();
}
}  // namespace

TEST(Thread, JoinableIsJoinedByDestroyAndCarriesItsKernelName) {
    struct Case {
        const char *name;
        const char *kernel;
    } cases[] = {
        {"DoUpdate", "DoUpdate"},
        {"Update_Tcp_Start", "pdate_Tcp_Start"},
        {"Update_Udp_Start_V2", "te_Udp_Start_V2"},
    };
    for (const auto &c : cases) {
        NameProbe probe;
        CommonThreadRec *thread = nullptr;
        ASSERT_EQ(Common_Thread_Create(&thread, c.name, 0, 0, ProbeName, &probe), 0);
        CommonThreadRec *handle = thread;
        // A second create into the handle that is still set fails and starts no second thread.
        EXPECT_EQ(Common_Thread_Create(&thread, c.name, 0, 0, ProbeName, &probe), -1);
        ASSERT_EQ(Common_Thread_Destroy(&thread), 0);
        EXPECT_EQ(thread, nullptr);
        EXPECT_EQ(Common_Thread_Destroy(&thread), -1);
        // Destroy returned only after the entry function had run.
        EXPECT_STREQ(probe.kernelName, c.kernel);
        // The entry receives the same record that Create stored in the caller's handle.
        EXPECT_EQ(probe.handleArg, handle);
    }
    // The test's own thread was not started by Common_Thread_Create, so it has no record.
    EXPECT_EQ(Common_Thread_Self(), nullptr);
}

TEST(Thread, EndedDetachedThreadsAreReaped) {
    // The list may already hold records from other tests, so counts are compared with this
    // starting value.
    const int before = Common_Thread_ListedCount();
    CommonSem *done = nullptr;
    ASSERT_EQ(Common_Sem_Create(&done, 0, 0, 0), 0);
    for (int i = 0; i < 10; ++i) {
        CommonThreadRec *thread = nullptr;
        ASSERT_EQ(Common_Thread_Create(
                      &thread, "detached", 0, COMMON_THREAD_DETACHED,
                      [](CommonThreadRec *, void *data) {
                          Common_Sem_Post(static_cast<CommonSem *>(data));
                      },
                      done),
                  0);
        // Destroying a detached thread's handle only forgets it.
        EXPECT_EQ(Common_Thread_Destroy(&thread), 0);
        EXPECT_EQ(thread, nullptr);
    }
    // Waits for all 10 posts, so every detached entry has run before the count is checked.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Common_Sem_TryPend(done, 10000), 0);
    // Each creation reaps what has ended by then; the records do not pile up.
    int listed = -1;
    // Each probe creation reaps the records of threads that have ended. The probe itself is
    // joinable and destroyed at once, so it does not stay on the list.
    for (int attempt = 0; attempt < 500 && listed != before; ++attempt) {
        Common_Sleep(0, 10000);
        CommonThreadRec *probe = nullptr;
        ASSERT_EQ(Common_Thread_Create(&probe, "probe", 0, 0, nullptr, nullptr), 0);
        Common_Thread_Destroy(&probe);
        listed = Common_Thread_ListedCount();
    }
    EXPECT_EQ(listed, before);
    Common_Sem_Destroy(&done);
}

TEST(Thread, DestroyingItselfDetachesAndIsReapedLater) {
    const int before = Common_Thread_ListedCount();
    struct Ctx {
        CommonThreadRec *handle = nullptr;
        CommonSem *go = nullptr;
        std::atomic<int> result{1};
    } ctx;
    ASSERT_EQ(Common_Sem_Create(&ctx.go, 0, 0, 0), 0);
    ASSERT_EQ(Common_Thread_Create(
                  &ctx.handle, "selfdestroy", 0, 0,
                  [](CommonThreadRec *, void *data) {
                      auto *c = static_cast<Ctx *>(data);
                      // Waiting for go makes sure Create has stored the record in ctx.handle
                      // before the thread destroys it.
                      Common_Sem_TryPend(c->go, 10000);
                      // A thread destroying its own record gets 0. Its record is detached rather
                      // than joined and is reaped by a later creation.
                      c->result = Common_Thread_Destroy(&c->handle);
                  },
                  &ctx),
              0);
    Common_Sem_Post(ctx.go);
    int listed = -1;
    for (int attempt = 0; attempt < 500 && listed != before; ++attempt) {
        Common_Sleep(0, 10000);
        CommonThreadRec *probe = nullptr;
        ASSERT_EQ(Common_Thread_Create(&probe, "probe", 0, 0, nullptr, nullptr), 0);
        Common_Thread_Destroy(&probe);
        listed = Common_Thread_ListedCount();
    }
    EXPECT_EQ(ctx.result.load(), 0);
    EXPECT_EQ(listed, before);
    Common_Sem_Destroy(&ctx.go);
}

TEST(Thread, RefusesBadArguments) {
    EXPECT_EQ(Common_Thread_Create(nullptr, "x", 0, 0, nullptr, nullptr), -1);
    EXPECT_EQ(Common_Thread_Destroy(nullptr), -1);
    EXPECT_EQ(Common_Thread_Detach(nullptr), -1);
    // A handle nobody listed is forgotten without touching it.
    alignas(16) unsigned char zeros[256] = {};
    auto *foreign = reinterpret_cast<CommonThreadRec *>(zeros);
    // The zeroed record is on no list, so detach and destroy succeed without touching it, and
    // destroy still nulls the handle.
    EXPECT_EQ(Common_Thread_Detach(foreign), 0);
    EXPECT_EQ(Common_Thread_Destroy(&foreign), 0);
    EXPECT_EQ(foreign, nullptr);
}
