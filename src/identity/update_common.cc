/*
 * Reads factory items into a stack buffer and returns a heap copy of each, or null when the read
 * yields no bytes.
 */
#include "identity/update_common.h"

#include "common/memory.h"
#include "platform/factory.h"

namespace {
char *readItem(PlatformFactoryItem item) {
    char value[PLATFORM_FACTORY_VALUE_MAX];
    if (Platform_Factory_Read(item, value, sizeof value) <= 0) return nullptr;
    return Common_StrDup(value, "update_common", __LINE__);
}
}  // namespace

char *update_common_GetSerialNumber() { return readItem(PLATFORM_FACTORY_SERIAL_NUMBER); }

char *update_common_GetHardwareVersion() { return readItem(PLATFORM_FACTORY_HARD_VERSION); }
