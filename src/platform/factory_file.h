// Reading the factory data file, shared by both sides of the seam.
#pragma once

#include "platform/factory.h"

inline constexpr int PLATFORM_FACTORY_FILE_MAX = 4096;  // bytes; the data is a few lines, a longer file is an error

int Platform_Factory_ReadFile(const char *path, PlatformFactoryItem item, char *buffer, int size);
