#include "core/main_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/thread.h"
#include "common/watchdog.h"
#include "core/local_file.h"
#include "core/slot_confirm.h"
#include "core/stages.h"
#include "core/update_info.h"
#include "core/upgrade_task.h"
#include "device/device_ops.h"
#include "identity/custom.h"
#include "identity/version.h"
#include "upgrade/slots.h"
#include "upgrade/update_server_web.h"

namespace {

constexpr const char *kRestoreFlag = "/tmp/updating_restore";

// Names the loop's log lines carry.
constexpr const char *kThreadName = "updateThread";
constexpr const char *kCancelName = "updateCancle";

#define MAIN_LOG(function, ...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), 0, __LINE__, (function), "[ERROR]", __VA_ARGS__)

void rebootDevice(const char *message) {
    const UpdateDeviceOps &ops = update_device_Ops();
    ops.system("rm /tmp/updating");
    if (Common_File_IsExist(update_device_Path(kRestoreFlag).c_str())) ops.system("rm /tmp/updating_restore");
    MAIN_LOG(kThreadName, "%s", message);
    ops.sleep(nRebootTime.load());
    ops.system("sync");
    ops.system("reboot");
}

// The camera's web servers leave the HTTP port to the progress endpoint
// while an upgrade writes flash.
void stopWebServers() {
    update_device_Ops().system("pkill -9 webserver ;/root/nginx/sbin/nginx -p /root/nginx -s quit;pkill -9 nginx;");
}

// A camera left with its services stopped and no job (a PrepareUpdate
// that no Start followed, a cancel, a failure while installing) waits the
// grace period for a new Start, then restarts the way a failed fetch
// does, so that no unhappy path needs its power cycled.
int64_t g_strandedSinceMs = 0;

void restartIfStranded(const UpdateInfo *job) {
    if (!bstart.load() || job->nStatus.load() != 0) {
        g_strandedSinceMs = 0;
        return;
    }
    const int64_t now = Common_GetSystemCount64();
    if (g_strandedSinceMs == 0 || bPrepared.exchange(0)) g_strandedSinceMs = now;
    if (bRestartRequested.load() || now - g_strandedSinceMs >= update_custom_GetRestartGrace() * 1000LL)
        rebootDevice("services stopped without an upgrade, try to reboot device\n");
}

void countTick() {
    int ticks = nTickCount.load();
    if (ticks < UPDATE_TICK_LIMIT) nTickCount.store(ticks + 1);
}

}  // namespace

const UpdateProcRow updateProcTable[] = {
    {UPDATE_STAGE_ACCEPTED, updateNormalProc},
    {UPDATE_STAGE_TRANSFER, updateTransProc},
    {UPDATE_STAGE_CHECK, updateCheckProc},
    {UPDATE_STAGE_HANDOVER, updateEraseProc},
    {UPDATE_STAGE_WRITING, updateWriteProc},
};
const int updateProcTableSize = static_cast<int>(sizeof updateProcTable / sizeof updateProcTable[0]);

UpdateStageProc update_main_FindStage(int32_t partial) {
    for (const UpdateProcRow &row : updateProcTable)
        if (row.partial == partial) return row.proc;
    return nullptr;
}

UpdateAfterStage update_main_AfterStage(int32_t partial, int32_t progress, int32_t result) {
    if (progress == 100 && partial == UPDATE_STAGE_FINISHED) return UpdateAfterStage::RebootFinished;
    // Before the hand-over the services are already stopped: only a
    // reboot brings the camera back.
    if (partial < UPDATE_STAGE_HANDOVER && result != UPDATE_RESULT_OK) return UpdateAfterStage::RebootFailed;
    return UpdateAfterStage::None;
}

namespace {

// Every step of a running job restarts the watchdog's count (a new
// time-out counts as a keep-alive) without enabling it.
void feedWatchdog() {
    MAIN_LOG(kThreadName, "Wtdg_SetTime 120\n");
    Wtdg_SetTime(UPDATE_JOB_WATCHDOG_SECONDS);
}

// Runs what the job's state asks for, under the update lock. Returns true
// when a stage handler ran, after which the reboot decision is taken.
bool runJobStep(UpdateVersionInfo *version, UpdateInfo *job) {
    CommonLockGuard guard(*update_info_Lock());
    if (job->nStatus.load() == 0) return false;
    if (job->nUpdateStatus.nResult.load() == UPDATE_RESULT_CANCEL) {
        // A task writing flash is not interrupted, nor waited for here: an
        // install may outlast the watchdog's time-out many times, and status
        // requests need the lock. The job ends on the first step after the
        // installer has.
        if (update_task_Running(job->lUpgradeHandle)) {
            feedWatchdog();
            return false;
        }
        MAIN_LOG(kCancelName, "Cancel update!!!!!!!!!!!!!!\n");
        if (job->lUpgradeHandle != -1) {
            update_task_Close(job->lUpgradeHandle);
            job->lUpgradeHandle = -1;
        }
        updateRemoveFetchedFile();
        if (job->nTransMode == UPDATE_TRANS_LOCAL) update_local_file_Remove(job->pszFilePath);
        updateInfoFree(job, UPDATE_RESULT_CANCEL);
        return false;
    }
    feedWatchdog();
    const int32_t partial = job->nUpdateStatus.nPartial.load();
    UpdateStageProc proc = update_main_FindStage(partial);
    if (!proc) {
        MAIN_LOG(kThreadName, "Can not match partial[%d].", partial);
        return false;
    }
    proc(version, job);
    return true;
}

}  // namespace

void update_main_Step(UpdateVersionInfo *version, UpdateInfo *job) {
    if (runJobStep(version, job)) {
        switch (update_main_AfterStage(job->nUpdateStatus.nPartial.load(),
                                       job->nUpdateStatus.nProgress.load(),
                                       job->nUpdateStatus.nResult.load())) {
            case UpdateAfterStage::RebootFinished: rebootDevice("try to reboot device\n"); break;
            case UpdateAfterStage::RebootFailed: rebootDevice("update failed, try to reboot device\n"); break;
            case UpdateAfterStage::None: break;
        }
    }
    restartIfStranded(job);
    update_slot_ConfirmWhenHealthy();
    countTick();
}

void update_main_Start(UpdateServerCfg *server, const UpdateMainWiring &wiring) {
    Common_Memory_Configure();
    UpdateVersionInfo *version = update_version_GetHandle();
    CommonLog *log = nullptr;
    if (Common_Log_Create(&log, UPDATE_LOG_NAME, UPDATE_LOG_LEVEL) == 0) Common_Log_SetDefaultHandle(log);
    update_version_Clear(version);
    update_info_Clear(update_info_Get());

    // The record is value-initialised by its owner; only these are set.
    server->nTcpPort = UPDATE_REQUEST_PORT;
    server->nUdpPort = UPDATE_REQUEST_PORT;
    server->pfnRequest = wiring.request;

    // The page that started an upgrade keeps polling the web server's port
    // for progress; the task hands that port to the progress endpoint.
    progress_endpoint_SetSources(wiring.progress);
    static const UpdateServerWebOps webOps = {stopWebServers, CreateAndListenHttp};
    UpdateServer_SetWebOps(&webOps);

    update_version_Init(version);
    update_load_custom();
    // Which slot the boot loader started, before any install can change
    // the environment.
    update_slot_Load();
    update_local_file_Sweep();
    Common_Lock_Create(update_info_Lock(), "Update_Lock");

    // A server that cannot start leaves the process running without it:
    // the loop still finishes a job and reboots.
    Update_Udp_Start_V2(server);
    Update_Tcp_Start(server);
}

void update_main_Run(const UpdateMainWiring &wiring) {
    static UpdateServerCfg server{};
    update_main_Start(&server, wiring);
    UpdateVersionInfo *version = update_version_GetHandle();
    UpdateInfo *job = update_info_Get();
    for (;;) {
        if (!version->ready) update_version_LoadVer(version, 0, 0);
        Common_Sleep(1, 0);
        update_main_Step(version, job);
    }
}
