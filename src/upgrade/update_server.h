// The upgrade task server: takes an upgrade file that the job has fetched
// and verified, recognises its format and installs it on a task thread of
// its own ("DoUpdate"), answering state and progress queries by handle.
#pragma once

#include <atomic>
#include <cstdio>

#include "common/thread.h"

inline constexpr int UPDATE_SERVER_FILE_NAME_SIZE = 256;  // terminator included

// Task state codes, as the installers' status getters report them.
inline constexpr int UPDATE_TASK_BEGUN = 1;
inline constexpr int UPDATE_TASK_WORKING = 2;
inline constexpr int UPDATE_TASK_FINISHED = 5;
inline constexpr int UPDATE_TASK_FAILED = -1;

// Public upgrade states (UpdateServer_GetUpgradeState).
inline constexpr int UPDATE_STATE_NONE = 0;
inline constexpr int UPDATE_STATE_FINISHED = 1;
inline constexpr int UPDATE_STATE_UPDATING = 2;
inline constexpr int UPDATE_STATE_FAILED = 3;

// Results of the format check.
inline constexpr int UPDATE_FORMAT_UNREADABLE = -1;
inline constexpr int UPDATE_FORMAT_RPUF = 1;
inline constexpr int UPDATE_FORMAT_BUPF = 2;

// The one task record of the process. The installers read file (open for
// binary reading, at offset 0 when they are called) and boardType.
struct UpdateServerItem {
    std::atomic<int> statusFlag{0};  // 1 while running or after success, 0 after failure
    CommonThreadRec *thread = nullptr;
    FILE *file = nullptr;
    char fileName[UPDATE_SERVER_FILE_NAME_SIZE] = {};
    std::atomic<int> handle{0x7FFFFFFF};  // the handle last given out
    std::atomic<int> taskExists{0};
    std::atomic<int> boardType{0};
    std::atomic<int> format{0};
    std::atomic<int> started{0};
};

void UpdateServer_SetBoardType(int boardType);
// The task handle (0 to 2147483647), or -1.
int UpdateServer_Upgrade(int reserved, const char *path, int isFile);
int UpdateServer_GetUpgradeState(int handle);
int UpdateServer_GetUpgradeProgress(int handle);
int UpdateServer_CloseUpgradeHandle(int handle);
UpdateServerItem *updateServer_getUpdateItem();
