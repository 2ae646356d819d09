/*
 * Holds the process's one job record, the pointer to the update lock and the shared atomic flags,
 * each with static lifetime and handed out by pointer or as globals. Clear resets the record
 * without freeing its texts. SetReason keeps the first failure reason only.
 */
#include "core/update_info.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
UpdateInfo g_job;
// Null until start-up creates the lock.
CommonLock *g_updateLock = nullptr;
}  // namespace

std::atomic<int> nTickCount{0};
std::atomic<int> nRebootTime{UPDATE_DEFAULT_REBOOT_TIME};
std::atomic<int> bstart{0};
std::atomic<int> bRestartRequested{0};
std::atomic<int> bPrepared{0};

UpdateInfo *update_info_Get() { return &g_job; }

CommonLock **update_info_Lock() { return &g_updateLock; }

void update_info_Clear(UpdateInfo *job) {
    if (!job) return;
    job->nStatus = 0;
    job->nTransMode = UPDATE_TRANS_NONE;
    job->pszFilePath = nullptr;
    job->nFileSize = 0;
    job->nMd5sum = nullptr;
    job->pszServer = nullptr;
    job->nPort = 0;
    job->pszUserName = nullptr;
    job->pszPassword = nullptr;
    std::memset(job->szUri, 0, sizeof job->szUri);
    job->nUpdateStatus.nPartial = 0;
    job->nUpdateStatus.nProgress = 0;
    job->nUpdateStatus.nPartProgress = 0;
    job->nUpdateStatus.nResult = 0;
    job->nUpdateStatus.nLastSize = 0;
    job->nUpdateStatus.nFailCnt = 0;
    job->lUpgradeHandle = -1;
    job->pszReason = nullptr;
    job->szReason[0] = '\0';
}

void update_info_SetReason(UpdateInfo *job, const char *code, const char *format, ...) {
    // A reason already set wins; later calls leave code and text untouched.
    if (job->pszReason) return;
    job->pszReason = code;
    va_list args;
    va_start(args, format);
    // The message is truncated to fit szReason and stays terminated.
    std::vsnprintf(job->szReason, sizeof job->szReason, format, args);
    va_end(args);
    // Log lines end in a line feed that a tool's one-line report does not want.
    char *end = std::strchr(job->szReason, '\n');
    // For example "bad size\nmore" is kept as "bad size".
    if (end) *end = '\0';
}
