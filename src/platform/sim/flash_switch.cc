/*
 * Records the flash switch value as decimal text with a newline in sfc_set_global under
 * $TIDE_SIM_ROOT or /sim; 0 when printing and closing succeed, else -1.
 */
#include "platform/flash_switch.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string attributePath() {
    const char *root = std::getenv("TIDE_SIM_ROOT");
    return std::string(root && *root ? root : "/sim") + "/sfc_set_global";
}

}  // namespace

int Platform_FlashSwitch_SetGlobal(int value) {
    FILE *file = std::fopen(attributePath().c_str(), "w");
    if (!file) return -1;
    bool ok = std::fprintf(file, "%d\n", value) > 0;
    return std::fclose(file) == 0 && ok ? 0 : -1;
}
