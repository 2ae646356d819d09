// Fields of the upgrade files are little-endian and may stand at any
// byte offset: read byte by byte, whatever the host's order and alignment.
#pragma once

#include <cstdint>

inline uint32_t upgrade_LoadLe32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
