// The upgrade task server as the job and the status requests reach it:
// the hand-over of a verified file, then its state and progress by
// handle, and closing it.
#pragma once

// Board type against which a package is checked, unless a board type file
// lies beside the upgrade file.
void update_task_SetBoardType(int boardType);
// Hands path over to a new task: its handle, or -1.
int update_task_Open(const char *path);
// The task's public state (UPDATE_STATE_*), or -1.
int update_task_State(int handle);
// Progress of the task of handle in percent, never falling within one
// upgrade, or -1.
int update_task_Progress(int handle);
// True while the task of handle has not ended: its installer may be
// writing flash. False for -1.
bool update_task_Running(int handle);
// Ends the task of handle, waiting for its installer; 1 if a task was
// destroyed, else 0.
int update_task_Close(int handle);
