#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/chip.h"

// The simulated camera has one register: the file "chip_register" holds
// the word (decimal, or hexadecimal with 0x) that every address reads.
int Platform_Chip_ReadWord(uint32_t, uint32_t *value) {
    if (!value) return -1;
    const char *root = std::getenv("TIDE_SIM_ROOT");
    char path[512];
    int n = std::snprintf(path, sizeof path, "%s/chip_register", (root && *root) ? root : "/sim");
    if (n < 0 || n >= static_cast<int>(sizeof path)) return -1;
    FILE *f = std::fopen(path, "re");
    if (!f) return -1;
    char text[32] = {0};
    bool got = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!got) return -1;
    char *end = nullptr;
    unsigned long word = std::strtoul(text, &end, 0);
    if (end == text || word > 0xFFFFFFFFul) return -1;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
    if (*end) return -1;
    *value = static_cast<uint32_t>(word);
    return 0;
}
