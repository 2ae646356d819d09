// The one upgrade job of the process and the process-wide words that
// the main loop, the request handlers and the stage handlers share.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/thread.h"
#include "upgrade/fail_reason.h"

// The update lock "Update_Lock"; made once at start-up.
CommonLock **update_info_Lock();
// The update lock as the thread-safety annotations name it.
#define UPDATE_LOCK (*update_info_Lock())

// Stages of a job (UpdateStatus::nPartial).
enum UpdateStage : int32_t {
    UPDATE_STAGE_ACCEPTED = 0,   // nothing done yet
    UPDATE_STAGE_FETCHING = 1,   // services stopped, fetch under way
    UPDATE_STAGE_TRANSFER = 2,   // fetch returned; waiting for the announced size
    UPDATE_STAGE_CHECK = 3,      // file complete; digest to be compared
    UPDATE_STAGE_HANDOVER = 4,   // digest matched; file to be handed over
    UPDATE_STAGE_WRITING = 5,    // upgrade task running
    UPDATE_STAGE_FINISHED = 7,
};

// Transfer modes (UpdateInfo::nTransMode).
enum UpdateTransMode : int32_t {
    UPDATE_TRANS_NONE = -1,
    UPDATE_TRANS_TFTP = 2,
    UPDATE_TRANS_FTP = 8,
    UPDATE_TRANS_LOCAL = 128,
};

// Job outcomes (UpdateStatus::nResult).
enum UpdateResult : int32_t {
    UPDATE_RESULT_OK = 0,
    UPDATE_RESULT_FAILED = -1,
    UPDATE_RESULT_CANCEL = -2,
};

inline constexpr int UPDATE_URI_SIZE = 64;

// Readers of progress (discovery, the progress endpoint) look at these
// words without the update lock, so each one is an atomic.
struct UpdateStatus {
    std::atomic<int32_t> nPartial;
    std::atomic<int32_t> nProgress;
    std::atomic<int32_t> nPartProgress;
    std::atomic<int32_t> nResult;
    int32_t nLastSize TIDE_GUARDED_BY(UPDATE_LOCK);
    int32_t nFailCnt TIDE_GUARDED_BY(UPDATE_LOCK);
};

// Guarded by the update lock; the texts are owned copies from the
// tracked allocator, released by updateInfoFree.
struct UpdateInfo {
    std::atomic<int32_t> nStatus;  // 1 while a job runs
    int32_t nTransMode TIDE_GUARDED_BY(UPDATE_LOCK);
    char *pszFilePath TIDE_GUARDED_BY(UPDATE_LOCK);
    int32_t nFileSize TIDE_GUARDED_BY(UPDATE_LOCK);
    char *nMd5sum TIDE_GUARDED_BY(UPDATE_LOCK);
    char *pszServer TIDE_GUARDED_BY(UPDATE_LOCK);
    int32_t nPort TIDE_GUARDED_BY(UPDATE_LOCK);
    char *pszUserName TIDE_GUARDED_BY(UPDATE_LOCK);
    char *pszPassword TIDE_GUARDED_BY(UPDATE_LOCK);
    char szUri[UPDATE_URI_SIZE] TIDE_GUARDED_BY(UPDATE_LOCK);
    UpdateStatus nUpdateStatus;
    std::atomic<int32_t> lUpgradeHandle;  // read by progress readers without the lock
    // Why the job failed: a code of upgrade/fail_reason.h (null while
    // none is known) and its message.
    const char *pszReason TIDE_GUARDED_BY(UPDATE_LOCK);
    char szReason[UPDATE_REASON_TEXT_SIZE] TIDE_GUARDED_BY(UPDATE_LOCK);
};

// The process-wide state, with process lifetime.
UpdateInfo *update_info_Get();
// Clears the job: every field 0, every text empty, nTransMode and
// lUpgradeHandle -1. Does not free texts (start-up and Start use it on a
// record whose texts were already released). Start holds the update lock;
// start-up runs before there is a lock or a second thread.
void update_info_Clear(UpdateInfo *job) TIDE_NO_THREAD_SAFETY_ANALYSIS;
// Records why the job failed, unless a reason is recorded already: the
// first one is the most particular.
void update_info_SetReason(UpdateInfo *job, const char *code, const char *format, ...)
    TIDE_REQUIRES(UPDATE_LOCK) __attribute__((format(printf, 3, 4)));
extern std::atomic<int> nTickCount;   // loop iterations, saturating at 240
extern std::atomic<int> nRebootTime;  // seconds between the end of an upgrade and the reboot
extern std::atomic<int> bstart;       // 1 once the other services are stopped
// Set by a restore request: the main loop restarts the camera as soon as
// its services are stopped and no job runs, without the grace period.
extern std::atomic<int> bRestartRequested;
// Set by each PrepareUpdate: the grace period starts again from it.
extern std::atomic<int> bPrepared;

inline constexpr int UPDATE_TICK_LIMIT = 240;
inline constexpr int UPDATE_DEFAULT_REBOOT_TIME = 10;
