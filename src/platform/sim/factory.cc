/*
 * Reads a factory item from factory.ini in $TIDE_SIM_ROOT, or /sim when unset or empty, and
 * returns PLATFORM_FACTORY_UNREADABLE when the path does not fit.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/factory_file.h"

int Platform_Factory_Read(PlatformFactoryItem item, char *buffer, int size) {
    const char *root = std::getenv("TIDE_SIM_ROOT");
    char path[512];
    int n = std::snprintf(path, sizeof path, "%s/factory.ini", (root && *root) ? root : "/sim");
    if (n < 0 || n >= static_cast<int>(sizeof path)) return PLATFORM_FACTORY_UNREADABLE;
    return Platform_Factory_ReadFile(path, item, buffer, size);
}
