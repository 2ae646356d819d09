#include "upgrade/installers.h"

int updateRpu_Begin() { return 0; }
int updateRpu_Upgrade(UpdateServerItem *, const char *) { return -1; }
int updateRpu_GetUpgradeStatus(int *state, int *progress) {
    if (!state || !progress) return -1;
    *state = -1;
    *progress = 0;
    return 0;
}
