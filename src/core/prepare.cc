#include "core/prepare.h"

#include "core/update_info.h"

void killProcess() { bstart = 1; }

int udpate_common_UmountPartition() { return 0; }
