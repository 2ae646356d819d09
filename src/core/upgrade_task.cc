#include "core/upgrade_task.h"

int update_task_Close(int) { return 0; }

int update_task_Progress(int) { return -1; }
