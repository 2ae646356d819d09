#include "platform/factory_file.h"

namespace {
// The factory partition is mounted read-only by the boot scripts.
constexpr const char *kFactoryFile = "/factory/factory.ini";
}  // namespace

int Platform_Factory_Read(PlatformFactoryItem item, char *buffer, int size) {
    return Platform_Factory_ReadFile(kFactoryFile, item, buffer, size);
}
