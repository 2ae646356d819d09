#include "core/stages.h"

#include "core/update_info.h"

int updateNormalProc(UpdateVersionInfo *, UpdateInfo *) { return 0; }
int updateTransProc(UpdateVersionInfo *, UpdateInfo *) { return 0; }
int updateCheckProc(UpdateVersionInfo *, UpdateInfo *) { return 0; }

int updateInfoFree(UpdateInfo *job, int result) {
    if (!job) return 0;
    job->nUpdateStatus.nResult = result;
    job->nStatus = 0;
    return 0;
}
