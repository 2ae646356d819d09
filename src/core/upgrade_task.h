// The upgrade task server as the job and the status requests reach it:
// closing a task and reading its progress by handle. Until the task
// server is part of the agent, no task is ever opened, so there is never
// a task to close nor progress to read.
#pragma once

// Ends the task of handle; 1 if a task was destroyed, else 0.
int update_task_Close(int handle);
// Progress of the task of handle in percent, or -1.
int update_task_Progress(int handle);
