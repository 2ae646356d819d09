// Logging: one handle per log, lines to the system log and, in colour,
// to standard output; the level changes at run time through a named pipe
// in /tmp or through the level files /tmp/loglv0 .. /tmp/loglv3.
#pragma once

#include <cstdint>
#include <ctime>

struct CommonLog;

enum CommonLogLevel : unsigned {
    COMMON_LOG_ERROR = 0,
    COMMON_LOG_WARN = 1,
    COMMON_LOG_INFO = 2,
    COMMON_LOG_DEBUG = 3,
};

// Limits of one line: the prefix, and the whole text sent to the system log.
inline constexpr int COMMON_LOG_PREFIX_MAX = 127;
inline constexpr int COMMON_LOG_TEXT_MAX = 1021;
inline constexpr int COMMON_LOG_NAME_MAX = 30;

// 0, or -1 when out is null or memory runs out. The level files override
// level; the level pipe is "/tmp/<name>" ("/tmp/<pid>" without a name).
int Common_Log_Create(CommonLog **out, const char *name, unsigned level);
// 0 when log is null or the line was printed, 1 when the level filtered it out.
int Common_Log_Out(CommonLog *log, unsigned level, int line, const char *function, const char *tag,
                   const char *format, ...) __attribute__((format(printf, 6, 7)));
int Common_Log_Destroy(CommonLog **log);
// From now on every error line (level 0) that the calling thread logs is
// copied, without its prefix, over the last one into buffer, so that the
// thread can say afterwards why it failed. A null buffer stops it.
void Common_Log_KeepLastError(char *buffer, int size);
// The default log, created on first use (named after the executable, level 0).
CommonLog *Common_Log_GetDefaultHandle();
// Destroys the current default log, if any, and makes log the default.
void Common_Log_SetDefaultHandle(CommonLog *log);
// The base name of the running executable in buffer, or "" when unknown.
char *Common_GetSelfExeName(char *buffer, int size);

// Where the level files and pipes live ("/tmp"); tests point it elsewhere
// before creating a log. dir is copied; null restores "/tmp".
void Common_Log_SetStateDir(const char *dir);

// Replaces the clocks and outputs of one log, for tests and for embedding.
// Null members keep the built-in behaviour.
struct CommonLogHooks {
    // The monotonic clock in milliseconds (time stamps of the lines).
    int64_t (*monotonicMs)(void *ctx);
    // The wall clock (the console's date).
    time_t (*wallClock)(void *ctx);
    // Receives each line instead of the system log and standard output:
    // text is what the system log gets, console what standard output gets
    // (colour, date, text; the colour reset follows separately).
    void (*output)(void *ctx, unsigned level, const char *text, const char *console);
    void *ctx;
};
// 0, or -1 for a null or foreign log. hooks null restores the built-ins.
int Common_Log_SetHooks(CommonLog *log, const CommonLogHooks *hooks);

// Logging through the default handle with the calling function and line.
#define LOG_ERROR(...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), 0, __LINE__, __func__, "[ERROR]", __VA_ARGS__)
#define LOG_WARN(...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), 1, __LINE__, __func__, "[WARN ]", __VA_ARGS__)
#define LOG_INFO(...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), 2, __LINE__, __func__, "[INFO ]", __VA_ARGS__)
#define LOG_DEBUG(...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), 3, __LINE__, __func__, "[DEBUG]", __VA_ARGS__)
