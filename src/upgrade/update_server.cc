/*
 * Runs one upgrade at a time: UpdateServer_Upgrade claims openCount from 0 to 1, settles the board
 * type and starts a task thread. That thread checks the file's signature and format, stops the web
 * servers and hands the open file to the RPU or BUPF installer. The task thread writes statusFlag,
 * format and started on the single static item, and request threads read them through
 * GetTaskStatus by handle. Closing the handle waits for the thread, closes the file and releases
 * openCount.
 */
#include "upgrade/update_server.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "upgrade/board_type.h"
#include "upgrade/fail_reason.h"
#include "upgrade/installers.h"
#include "upgrade/rpuf_format.h"
#include "upgrade/sign_verify.h"
#include "upgrade/update_server_web.h"

namespace {

constexpr const char *kThreadName = "DoUpdate";

// The item's operations, in the order the task runs through them.
struct UpdateServerOps {
    void (*setBoardType)(UpdateServerItem *item, int boardType);
    int (*createTask)(UpdateServerItem *item, const char *path);
    int (*createTaskFile)(UpdateServerItem *item, const char *path);
    int (*destroyTask)(UpdateServerItem *item, int handle);
    int (*getTaskStatus)(UpdateServerItem *item, int handle, int *state, int *progress);
    int (*doUpdate)(UpdateServerItem *item);
    void (*setStatusFlag)(UpdateServerItem *item, int value);
    void (*updataThread)(CommonThreadRec *thread, void *item);
};

// Read by progress queries on request threads while the main loop opens
// and closes upgrades.
std::atomic<int> maxProgress{0};
// 0 while no upgrade is open; 1 from a successful claim in UpdateServer_Upgrade until the close or
// a failed start.
std::atomic<int> openCount{0};
// The board type given by UpdateServer_SetBoardType, applied at the next UpdateServer_Upgrade.
std::atomic<int> pendingBoardType{0};

// Zeroed until UpdateServer_SetWebOps installs operations; DoUpdate skips null members.
UpdateServerWebOps g_webOps{};

void SetBoardType(UpdateServerItem *item, int boardType) { item->boardType = boardType; }

// Returns -1 on every call, so an upgrade with isFile 0 always ends with openCount given back.
int CreateTask(UpdateServerItem *, const char *) {
    LOG_ERROR("The API is stub stub stub ...\n");
    return -1;
}

void SetStatusFlag(UpdateServerItem *item, int value) {
    if (!item) {
        LOG_ERROR("Update server mgr is NULL.\n");
        return;
    }
    item->statusFlag = value;
}

void closeFile(UpdateServerItem *item) {
    if (item->file) std::fclose(item->file);
    item->file = nullptr;
}

int checkFileFormat(UpdateServerItem *item) {
    if (!item->file) {
        LOG_ERROR("File handle is NULL.\n");
        return UPDATE_FORMAT_UNREADABLE;
    }
    char magic[RPU_MAGIC_SIZE];
    const size_t got = std::fread(magic, 1, sizeof magic, item->file);
    // The file goes back to offset 0 whatever was read, where the installers expect it. A file
    // shorter than the magic is unreadable, and one whose first bytes differ from RPU_MAGIC is
    // taken as a BUPF package.
    std::rewind(item->file);
    if (got < sizeof magic) {
        LOG_ERROR("Read data so shot.\n");
        return UPDATE_FORMAT_UNREADABLE;
    }
    if (std::memcmp(magic, RPU_MAGIC, sizeof magic) == 0) {
        LOG_DEBUG("It is Raw Partition Update Formate.\n");
        return UPDATE_FORMAT_RPUF;
    }
    // The package reader makes its own checks.
    LOG_DEBUG("It is Brix Update Package File.\n");
    return UPDATE_FORMAT_BUPF;
}

int DoUpdate(UpdateServerItem *item) {
    // Before anything is stopped, erased or written.
    if (item->file && updateSign_CheckUpgradeFile(item->file) != 0) {
        // A refused signature leaves started at 0, and UpdataThread then clears statusFlag, which
        // GetTaskStatus checks first, so a query reports failure. With no open file the check is
        // skipped and checkFileFormat reports the file unreadable.
        update_reason_Mark(UPDATE_REASON_SIGNATURE);
        closeFile(item);
        return -1;
    }
    const int format = checkFileFormat(item);
    item->format = format;
    if (format == UPDATE_FORMAT_UNREADABLE) {
        closeFile(item);
        // Failed before started, so that a query that finds it started
        // finds the failure too (see GetTaskStatus).
        SetStatusFlag(item, 0);
        item->started = 1;
        LOG_ERROR("Check update file error.\n");
        return -1;
    }
    if (g_webOps.stopWebServers) g_webOps.stopWebServers();
    if (g_webOps.startProgressEndpoint) g_webOps.startProgressEndpoint();

    int result = -1;
    if (format == UPDATE_FORMAT_RPUF) {
        updateRpu_Begin();
        // started is set after the format was stored and before the installer runs, so from then
        // on status queries ask that installer.
        item->started = 1;
        result = updateRpu_Upgrade(item, item->fileName);
    } else if (format == UPDATE_FORMAT_BUPF) {
        updateBupf_Begin();
        item->started = 1;
        result = updateBupf_Upgrade(item, item->fileName);
    } else {
        closeFile(item);
        item->started = 1;
        LOG_ERROR("UNKNOWN upgrade file format.\n");
        return -1;
    }
    closeFile(item);
    return result;
}

void UpdataThread(CommonThreadRec *, void *data);

int CreateTaskFile(UpdateServerItem *item, const char *path);
int DestroyTask(UpdateServerItem *item, int handle);
int GetTaskStatus(UpdateServerItem *item, int handle, int *state, int *progress);

const UpdateServerOps kOps = {
    SetBoardType, CreateTask, CreateTaskFile, DestroyTask, GetTaskStatus, DoUpdate, SetStatusFlag, UpdataThread,
};

void UpdataThread(CommonThreadRec *, void *data) {
    auto *item = static_cast<UpdateServerItem *>(data);
    if (!item) {
        LOG_INFO("[%s.%d]\n", __func__, __LINE__);
        return;
    }
    update_reason_TaskBegin();
    const int result = kOps.doUpdate(item);
    // A result of 0 or more keeps statusFlag at 1; a negative one sets it to 0.
    kOps.setStatusFlag(item, result >= 0 ? 1 : 0);
    LOG_DEBUG("Exit: [%s.%d]\n", __func__, __LINE__);
}

int CreateTaskFile(UpdateServerItem *item, const char *path) {
    if (!path || !*path) {
        LOG_ERROR("FileName = NULL\n");
        return -1;
    }
    if (!item) {
        LOG_ERROR("Update server mgr is NULL.\n");
        return -1;
    }
    if (item->taskExists) {
        LOG_ERROR("The upgrade task HAS BEGUN.\n");
        return -1;
    }
    // The installers are handed the name whole or not at all.
    if (std::strlen(path) >= sizeof item->fileName) {
        LOG_ERROR("file name longer than %d characters\n", UPDATE_SERVER_FILE_NAME_SIZE - 1);
        return -1;
    }
    LOG_INFO("FileName = %s\n", path);
    closeFile(item);
    item->file = std::fopen(path, "rb");
    if (!item->file) {
        LOG_ERROR("open failed FileName = %s\n", path);
        return -1;
    }
    std::memset(item->fileName, 0, sizeof item->fileName);
    std::memcpy(item->fileName, path, std::strlen(path));
    item->started = 0;
    item->format = 0;
    // statusFlag 1 and started 0 are set before the thread starts, so a query arriving at once
    // sees a working task rather than a failure.
    item->statusFlag = 1;
    item->taskExists = 1;

    const int ret = Common_Thread_Create(&item->thread, kThreadName, 0, 0, kOps.updataThread, item);
    if (ret != 0) {
        LOG_ERROR("UpdataThread create err : ret = %d\n", ret);
        // When the thread cannot start, the file is closed and taskExists cleared, so the next
        // attempt is not refused as already begun.
        closeFile(item);
        item->taskExists = 0;
        return -1;
    }
    // Handles count down from the initial 0x7FFFFFFF: the first task gets 0x7FFFFFFE, and after 0
    // the next one wraps to INT_MAX.
    int handle = item->handle - 1;
    if (handle < 0) handle = INT_MAX;
    item->handle = handle;
    LOG_DEBUG("update handle = %x\n", handle);
    return handle;
}

int DestroyTask(UpdateServerItem *item, int handle) {
    if (!item) {
        LOG_ERROR("Update server mgr is NULL.\n");
        return 0;
    }
    // Only the handle last given out is accepted; a mismatch or a missing task gives 0, and
    // success gives 1.
    if (handle != item->handle) {
        LOG_ERROR("Handle is not valid");
        return 0;
    }
    if (!item->taskExists) {
        LOG_ERROR("Handle is not exist");
        return 0;
    }
    // Waits for the installer: flash half written is worse than a late
    // answer.
    Common_Thread_Destroy(&item->thread);
    closeFile(item);
    item->taskExists = 0;
    return 1;
}

int GetTaskStatus(UpdateServerItem *item, int handle, int *state, int *progress) {
    if (!item) {
        LOG_ERROR("Update server mgr is NULL.\n");
        return 0;
    }
    if (handle != item->handle) {
        LOG_ERROR("Handle is not valid.\n");
        return 0;
    }
    if (!item->taskExists) {
        LOG_ERROR("Handle is not exist.\n");
        return 0;
    }
    // started is read first: the task sets it last, after the format and
    // any early failure, so the words read after it are settled.
    const int started = item->started;
    if (item->statusFlag == 0) {
        LOG_ERROR("Upgrade failed.\n");
        *state = UPDATE_TASK_FAILED;
        *progress = 0;
        return 1;
    }
    if (started == 0) {
        *state = UPDATE_TASK_WORKING;
        *progress = 0;
        return 1;
    }
    int got = 0;
    switch (item->format.load()) {
    case UPDATE_FORMAT_BUPF: got = updateBupf_GetUpgradeStatus(state, progress); break;
    case UPDATE_FORMAT_RPUF: got = updateRpu_GetUpgradeStatus(state, progress); break;
    case UPDATE_FORMAT_UNREADABLE: LOG_ERROR("Update file format error.\n"); return 0;
    // Format 0 means the task thread has not stored a format yet, which is reported as working at
    // 0%.
    default:
        *state = UPDATE_TASK_WORKING;
        *progress = 0;
        break;
    }
    LOG_DEBUG("Process: %%%d.\n", *progress);
    // A nonzero answer from the installer's getter gives 0 to the caller.
    if (got != 0) {
        LOG_ERROR("Get update status failed.\n");
        return 0;
    }
    return 1;
}

// openCount less one, never below 0.
void decreaseOpenCount() {
    int count = openCount.load();
    // compare_exchange_weak reloads count when it fails, spuriously or not, so the loop retries
    // with the current value and stops at 0; an extra close never takes the count below 0.
    while (count > 0 && !openCount.compare_exchange_weak(count, count - 1)) {
    }
}

}  // namespace

UpdateServerItem *updateServer_getUpdateItem() {
    // Created on first use and kept for the life of the process: the task
    // thread and the status queries hold it without any other owner.
    static UpdateServerItem item;
    return &item;
}

void UpdateServer_SetWebOps(const UpdateServerWebOps *ops) { g_webOps = ops ? *ops : UpdateServerWebOps{}; }

void UpdateServer_SetBoardType(int boardType) {
    if (!updateServer_getUpdateItem()) return;
    pendingBoardType = boardType;
    LOG_DEBUG("[Update]SetBoardType:%x\n", static_cast<unsigned>(boardType));
}

int UpdateServer_Upgrade(int, const char *path, int isFile) {
    UpdateServerItem *item = updateServer_getUpdateItem();
    if (!path || !*path || !item) return -1;
    int expected = 0;
    // Only a claim from 0 to 1 proceeds. While another upgrade is open, expected receives the
    // current count, which is logged, and -1 is returned.
    if (!openCount.compare_exchange_strong(expected, 1)) {
        LOG_ERROR("error:update =%d\n", expected);
        return -1;
    }
    // Reset so that UpdateServer_GetUpgradeProgress does not keep the previous task's highest
    // value.
    maxProgress = 0;
    int result = -1;
    if (isFile) {
        // The file beside the upgrade file wins over the value the job set.
        int boardType = pendingBoardType;
        // boardType starts as the pending value and the read may replace it; only a TooLong result
        // refuses the upgrade, leaving result at -1.
        if (update_board_type_Read(path, &boardType) != UpdateBoardTypeRead::TooLong) {
            kOps.setBoardType(item, boardType);
            result = kOps.createTaskFile(item, path);
        }
    } else {
        kOps.setBoardType(item, pendingBoardType);
        result = kOps.createTask(item, path);
    }
    if (result < 0) decreaseOpenCount();
    return result;
}

int UpdateServer_GetUpgradeState(int handle) {
    UpdateServerItem *item = updateServer_getUpdateItem();
    if (!item || openCount == 0) return -1;
    int state = 0;
    int progress = 0;
    if (!kOps.getTaskStatus(item, handle, &state, &progress)) {
        LOG_ERROR("[UPDATE]Get status err.\n");
        return -1;
    }
    // UPDATE_TASK_FAILED maps to 3, 0 to 0 and UPDATE_TASK_FINISHED to 1; every other code,
    // UPDATE_TASK_BEGUN and UPDATE_TASK_WORKING included, maps to 2.
    switch (state) {
    case UPDATE_TASK_FAILED: return UPDATE_STATE_FAILED;
    case 0: return UPDATE_STATE_NONE;
    case UPDATE_TASK_FINISHED: return UPDATE_STATE_FINISHED;
    default: return UPDATE_STATE_UPDATING;
    }
}

int UpdateServer_GetUpgradeProgress(int handle) {
    UpdateServerItem *item = updateServer_getUpdateItem();
    if (!item || openCount == 0) return -1;
    int state = 0;
    int progress = 0;
    if (!kOps.getTaskStatus(item, handle, &state, &progress)) {
        LOG_ERROR("[UPDATE]Get status err");
        return -1;
    }
    // Several threads ask at once; the highest answer stands.
    int seen = maxProgress.load();
    // Example: a thread reading 40 raises maxProgress from 35 to 40, and a later reading of 38
    // fails the loop test and leaves 40. A failed exchange reloads seen and retries.
    while (progress > seen && !maxProgress.compare_exchange_weak(seen, progress)) {
    }
    return maxProgress.load();
}

int UpdateServer_CloseUpgradeHandle(int handle) {
    UpdateServerItem *item = updateServer_getUpdateItem();
    if (!item || openCount == 0) return 0;
    const int result = kOps.destroyTask(item, handle);
    // openCount is given back after every call that reached destroyTask, whatever it answered.
    decreaseOpenCount();
    return result;
}
