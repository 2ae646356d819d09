#include "common/log.h"

#include <cstdarg>
#include <cstdio>

// Provisional: the full log (handles, pipe, syslog) comes with the runtime library.
struct CommonLog {
    int valid;
};

int Common_Log_Create(CommonLog **out, const char *, unsigned) {
    if (!out) return -1;
    static CommonLog log{1};
    *out = &log;
    return 0;
}

int Common_Log_Out(CommonLog *, unsigned, int line, const char *function, const char *tag,
                   const char *format, ...) {
    std::printf("%s %s/%d: ", tag ? tag : "", function ? function : "", line);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
    return 0;
}

int Common_Log_Destroy(CommonLog **log) {
    if (!log) return -1;
    *log = nullptr;
    return 0;
}

CommonLog *Common_Log_GetDefaultHandle() { return nullptr; }
void Common_Log_SetDefaultHandle(CommonLog *) {}
char *Common_GetSelfExeName(char *buffer, int) { return buffer; }
