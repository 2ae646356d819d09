// Logging: one handle per log, lines to the system log and, in colour,
// to standard output; the level changes at run time through a named pipe
// in /tmp or through the level files /tmp/loglv0 .. /tmp/loglv3.
#pragma once

struct CommonLog;

enum CommonLogLevel : unsigned {
    COMMON_LOG_ERROR = 0,
    COMMON_LOG_WARN = 1,
    COMMON_LOG_INFO = 2,
    COMMON_LOG_DEBUG = 3,
};

int Common_Log_Create(CommonLog **out, const char *name, unsigned level);
int Common_Log_Out(CommonLog *log, unsigned level, int line, const char *function, const char *tag,
                   const char *format, ...) __attribute__((format(printf, 6, 7)));
int Common_Log_Destroy(CommonLog **log);
CommonLog *Common_Log_GetDefaultHandle();
void Common_Log_SetDefaultHandle(CommonLog *log);
char *Common_GetSelfExeName(char *buffer, int size);

// Logging through the default handle with the calling function and line.
#define LOG_ERROR(...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), 0, __LINE__, __func__, "[ERROR]", __VA_ARGS__)
#define LOG_WARN(...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), 1, __LINE__, __func__, "[WARN ]", __VA_ARGS__)
#define LOG_INFO(...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), 2, __LINE__, __func__, "[INFO ]", __VA_ARGS__)
#define LOG_DEBUG(...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), 3, __LINE__, __func__, "[DEBUG]", __VA_ARGS__)
