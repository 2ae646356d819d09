#include "common/memory.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

// Provisional: the tracker is added with the runtime library.
void *Common_Malloc(int size, void *, const char *, int) {
    if (size <= 0) return nullptr;
    size_t rounded = (static_cast<size_t>(size) + 1) & ~static_cast<size_t>(1);
    auto *block = static_cast<char *>(std::malloc(rounded));
    if (block) block[0] = 0;
    return block;
}

void Common_Free(void *block, const char *, int) { std::free(block); }

char *Common_StrDup(const char *str, const char *, int) {
    if (!str) return nullptr;
    size_t len = std::strlen(str);
    auto *copy = static_cast<char *>(std::malloc((len + 3) & ~static_cast<size_t>(1)));
    if (copy) std::memcpy(copy, str, len + 1);
    return copy;
}

char *Common_StrnDup(const char *str, int n, const char *, int) {
    if (!str || n < 0) return nullptr;
    size_t len = strnlen(str, static_cast<size_t>(n));
    auto *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, str, len);
    copy[len] = 0;
    return copy;
}

char *Common_Strcpy(char *dst, const char *src) { return std::strcpy(dst, src); }

int Common_StrCmp(const char *a, const char *b) {
    if (!a || !b) return (!a && !b) ? 0 : -1;
    return std::strcmp(a, b);
}
int Common_StriCmp(const char *a, const char *b) {
    if (!a || !b) return (!a && !b) ? 0 : -1;
    return strcasecmp(a, b);
}
int Common_StrnCmp(const char *a, const char *b, int n) {
    if (!a || !b) return (!a && !b) ? 0 : -1;
    return std::strncmp(a, b, static_cast<size_t>(n));
}
int Common_StrniCmp(const char *a, const char *b, int n) {
    if (!a || !b) return (!a && !b) ? 0 : -1;
    return strncasecmp(a, b, static_cast<size_t>(n));
}

void Common_Memory_SetTracking(int) {}
int Common_Memory_GetTracking() { return 0; }
void Common_Memory_Report(FILE *) {}
