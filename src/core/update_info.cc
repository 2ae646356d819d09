#include "core/update_info.h"

#include <cstring>

namespace {
UpdateInfo g_job;
CommonLock *g_updateLock = nullptr;
}  // namespace

std::atomic<int> nTickCount{0};
std::atomic<int> nRebootTime{UPDATE_DEFAULT_REBOOT_TIME};
std::atomic<int> bstart{0};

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
}
