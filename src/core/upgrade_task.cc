/*
 * Passes the job's calls through to the upgrade task server functions. Open always passes 0 and 1
 * around the path. Running is the only function that interprets an answer.
 */
#include "core/upgrade_task.h"

#include "upgrade/update_server.h"

void update_task_SetBoardType(int boardType) { UpdateServer_SetBoardType(boardType); }

int update_task_Open(const char *path) { return UpdateServer_Upgrade(0, path, 1); }

int update_task_State(int handle) { return UpdateServer_GetUpgradeState(handle); }

int update_task_Progress(int handle) { return UpdateServer_GetUpgradeProgress(handle); }

bool update_task_Running(int handle) {
    // -1 is the handle of no task; it is answered without asking the server.
    if (handle == -1) return false;
    // "None" is a task begun whose installer has set no state yet.
    const int state = UpdateServer_GetUpgradeState(handle);
    return state == UPDATE_STATE_UPDATING || state == UPDATE_STATE_NONE;
}

int update_task_Close(int handle) { return UpdateServer_CloseUpgradeHandle(handle); }
