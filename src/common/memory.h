// Tracked allocation and null-tolerant string helpers.
//
// Every heap block of the agent is taken and released here, naming the
// calling function and source line. With the tracking switch off (the
// default) this is a thin layer over malloc/free; with it on, an account
// of the blocks held per call site is kept for diagnosis.
#pragma once

#include <cstdio>

void *Common_Malloc(int size, void *reserved, const char *name, int line);
void Common_Free(void *block, const char *name, int line);
char *Common_StrDup(const char *str, const char *name, int line);
char *Common_StrnDup(const char *str, int n, const char *name, int line);
char *Common_Strcpy(char *dst, const char *src);

int Common_StrCmp(const char *a, const char *b);
int Common_StriCmp(const char *a, const char *b);
int Common_StrnCmp(const char *a, const char *b, int n);
int Common_StrniCmp(const char *a, const char *b, int n);

// The tracking switch: off at start; nothing in the agent turns it on.
void Common_Memory_SetTracking(int on);
int Common_Memory_GetTracking();
// Writes the account (per call site, then the release exceptions, then
// the total) to out.
void Common_Memory_Report(FILE *out);
// Blocks the tracker holds now (0 with the switch off): a test fixture can
// require that an operation left nothing allocated.
long long Common_Memory_HeldBlocks();

// The C library's allocator, for a long-lived process whose threads come
// and go. Called once at start, before any thread: bounds how many
// arenas the allocator keeps, where it keeps several (glibc makes one per
// thread that ever allocates, up to eight per core, each holding what
// was freed in it).
void Common_Memory_Configure();
// Hands the free pages the allocator still holds back to the system,
// after a burst of large frees (a flood of requests): without it a
// glibc heap keeps its peak. Costs a walk of the heap; call it rarely.
void Common_Memory_ReturnToSystem();
// Arenas the allocator may keep, where it has a choice.
inline constexpr int COMMON_MEMORY_ARENA_MAX = 2;

// For tests of the paths that run out of memory: after the next n
// allocations succeed, every further one fails, until -1 turns this off.
void Common_Memory_FailAfter(int n);

// The host's simulated hardware (the flash chip's description) stands for
// what a camera has in silicon, not for the agent: while an object of this
// class lives, allocations on its thread are neither failed nor counted by
// Common_Memory_FailAfter. Nothing of the agent itself uses it.
class CommonMemoryFailureExempt {
public:
    CommonMemoryFailureExempt();
    ~CommonMemoryFailureExempt();
    CommonMemoryFailureExempt(const CommonMemoryFailureExempt &) = delete;
    CommonMemoryFailureExempt &operator=(const CommonMemoryFailureExempt &) = delete;
};

// Call-site shorthands: the calling function's name and line.
#define TIDE_MALLOC(size) Common_Malloc((size), nullptr, __func__, __LINE__)
#define TIDE_FREE(block) Common_Free((block), __func__, __LINE__)
#define TIDE_STRDUP(str) Common_StrDup((str), __func__, __LINE__)
#define TIDE_STRNDUP(str, n) Common_StrnDup((str), (n), __func__, __LINE__)
