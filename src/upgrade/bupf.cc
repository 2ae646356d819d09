#include "upgrade/installers.h"

int updateBupf_Upgrade(UpdateServerItem *, const char *) { return -1; }
int updateBupf_GetUpgradeStatus(int *state, int *progress) {
    if (!state || !progress) return -1;
    *state = 1;
    *progress = 0;
    return 0;
}
