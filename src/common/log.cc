/*
 * Creates log handles that format lines with a time-stamped prefix and send them to hook callbacks
 * or to syslog plus a coloured copy on standard output. Common_Log_Create takes the starting level
 * from the level files in the state directory, then opens a named pipe there. Any writer can send
 * digits into that pipe to change the level, and every Common_Log_Out polls it before filtering. A
 * per-log lock guards the shared text and console buffers, while the level is atomic. A
 * process-wide default handle is created lazily and swapped atomically, and a thread-local buffer
 * can receive each error line's text.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "common/clock.h"
#include "common/memory.h"
#include "common/thread.h"

namespace {

constexpr uint32_t kLogMagic = 0x4c4f4721;  // "LOG!"
constexpr unsigned kLevelMax = 3;
constexpr int kNameField = 32;
constexpr int kFifoPathField = 64;
constexpr int kTextField = 1024;
// Colour, date and the text.
constexpr int kConsoleField = kTextField + 32;
// A level written into the pipe: at most this many bytes are read per line.
constexpr int kPipeReadMax = 4;
constexpr int kSelfExeField = 512;
constexpr int kDefaultNameField = 128;
constexpr int kStateDirField = 64;
constexpr const char *kColourReset = "\33[0m";

// Indexed by level; Common_Log_Out clamps higher levels to kLevelMax first.
const char *const kLevelColour[kLevelMax + 1] = {"\33[0;31m", "\33[0;33m", "\33[0m", "\33[0;36m"};

// Guards g_stateDir, which Common_Log_SetStateDir writes and StateDir copies out.
std::mutex g_stateDirMutex;

// Set per thread by Common_Log_KeepLastError; each level-0 line of that thread is copied here by
// Common_Log_Out.
thread_local char *t_lastError = nullptr;
thread_local int t_lastErrorSize = 0;
char g_stateDir[kStateDirField] = "/tmp";

std::atomic<CommonLog *> g_defaultLog{nullptr};

}  // namespace

// text and console are per-log buffers reused by each line, so they are written only under lock.
// startSeconds is the monotonic second at creation or at SetHooks, subtracted to print elapsed
// time. fifoFd is -1 when the pipe could not be opened.
struct CommonLog {
    const CommonLog *tag;
    uint32_t magic;
    int valid;
    // Rewritten by the pipe reader of any thread without the lock.
    std::atomic<int> level;
    char name[kNameField];
    char fifoPath[kFifoPathField];
    int fifoFd;
    int startSeconds;
    CommonLock *lock;
    CommonLogHooks hooks;
    char text[kTextField];
    char console[kConsoleField];
};

namespace {

// Formats into a fixed field; what does not fit is cut.
__attribute__((format(printf, 3, 4))) void Cut(char *out, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(out, size, format, args);
    va_end(args);
}

bool IsLog(const CommonLog *log) {
    return log && log->tag == log && log->magic == kLogMagic;
}

int64_t NowMs(const CommonLog *log) {
    return log->hooks.monotonicMs ? log->hooks.monotonicMs(log->hooks.ctx)
                                  : Common_GetSystemCount64();
}

void StateDir(char *out, size_t size) {
    std::lock_guard<std::mutex> guard(g_stateDirMutex);
    std::snprintf(out, size, "%s", g_stateDir);
}

// The level files override the level asked for; the lowest one present wins.
unsigned LevelFromFiles(const char *dir, unsigned level) {
    // Example: if loglv1 and loglv3 both exist, the scan from 0 stops at loglv1 and the level
    // becomes 1 whatever was asked.
    char path[kFifoPathField + 16];
    for (unsigned candidate = 0; candidate <= kLevelMax; ++candidate) {
        std::snprintf(path, sizeof path, "%s/loglv%u", dir, candidate);
        if (Common_File_IsExist(path)) return candidate;
    }
    return level;
}

int OpenLevelPipe(const char *path) {
    // An existing FIFO at the path is reused; O_NONBLOCK keeps the open and the later reads from
    // waiting for a writer.
    if (mkfifo(path, 0777) != 0 && errno != EEXIST) return -1;
    // Read and write: the pipe then never reports end-of-file, whoever
    // opens and closes it to write a level.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // The fstat check refuses a path that exists but is not a FIFO, such as a regular file.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

void ReadLevelPipe(CommonLog *log) {
    if (log->fifoFd < 0) return;
    char digits[kPipeReadMax + 1];
    // The read does not block: with nothing written it returns 0 or fails and the level stays. At
    // most kPipeReadMax bytes are taken per call, so "2\n" sets level 2, while a value outside
    // 0..kLevelMax or text without leading digits is dropped.
    ssize_t got = read(log->fifoFd, digits, kPipeReadMax);
    if (got <= 0) return;
    digits[got] = 0;
    char *end = nullptr;
    long value = std::strtol(digits, &end, 10);
    if (end == digits) return;
    if (value >= 0 && value <= static_cast<long>(kLevelMax))
        log->level.store(static_cast<int>(value), std::memory_order_relaxed);
}

}  // namespace

void Common_Log_SetStateDir(const char *dir) {
    std::lock_guard<std::mutex> guard(g_stateDirMutex);
    // The directory is copied and cut to the field size.
    std::snprintf(g_stateDir, sizeof g_stateDir, "%s", dir ? dir : "/tmp");
}

int Common_Log_Create(CommonLog **out, const char *name, unsigned level) {
    if (!out) return -1;
    void *block = Common_Malloc(sizeof(CommonLog), nullptr, __func__, __LINE__);
    if (!block) return -1;
    std::memset(block, 0, sizeof(CommonLog));
    auto *log = new (block) CommonLog{};
    char dir[kStateDirField];
    StateDir(dir, sizeof dir);
    // A level above kLevelMax is first clamped to it, then the level files may override it.
    log->level.store(static_cast<int>(LevelFromFiles(dir, level <= kLevelMax ? level : kLevelMax)));
    log->valid = 1;
    if (name) {
        // The name is cut to COMMON_LOG_NAME_MAX characters, and the pipe path is the state
        // directory plus that name, or plus the process id when there is no name.
        std::snprintf(log->name, sizeof log->name, "%.*s", COMMON_LOG_NAME_MAX, name);
        Cut(log->fifoPath, sizeof log->fifoPath, "%s/%s", dir, log->name);
    } else {
        Cut(log->fifoPath, sizeof log->fifoPath, "%s/%d", dir, static_cast<int>(getpid()));
    }
    if (Common_Lock_Create(&log->lock, nullptr) != 0) {
        log->~CommonLog();
        Common_Free(log, __func__, __LINE__);
        return -1;
    }
    // Starting second on the built-in clock; SetHooks resets it against a hooked clock.
    Common_GetSystemCount(&log->startSeconds, nullptr);
    // A pipe that cannot be made leaves fifoFd at -1, which ReadLevelPipe checks, so the level
    // then changes only at creation.
    log->fifoFd = OpenLevelPipe(log->fifoPath);
    // tag and magic are set last, so IsLog accepts the handle only once it is complete.
    log->tag = log;
    log->magic = kLogMagic;
    *out = log;
    return 0;
}

int Common_Log_SetHooks(CommonLog *log, const CommonLogHooks *hooks) {
    if (!IsLog(log)) return -1;
    CommonLockGuard guard(log->lock);
    log->hooks = hooks ? *hooks : CommonLogHooks{};
    // Elapsed time counts from when the clock was installed.
    log->startSeconds = static_cast<int>(NowMs(log) / 1000);
    return 0;
}

void Common_Log_KeepLastError(char *buffer, int size) {
    t_lastError = buffer;
    t_lastErrorSize = size;
}

int Common_Log_Out(CommonLog *log, unsigned level, int line, const char *function, const char *tag,
                   const char *format, ...) {
    if (!IsLog(log)) return 0;
    // The pipe is polled on every call, even for lines that will be filtered, and outside the
    // lock, which is why level is atomic.
    ReadLevelPipe(log);
    const long tid = syscall(SYS_gettid);
    // Lower numbers are more severe: with level 1, error (0) and warn (1) pass, while info (2)
    // returns 1.
    if (level > static_cast<unsigned>(log->level.load(std::memory_order_relaxed))) return 1;

    {
        CommonLockGuard guard(log->lock);
        if (!guard.Held()) return 0;
        char *text = log->text;
        std::memset(text, 0, sizeof log->text);

        char threadName[16] = {};
        prctl(PR_GET_NAME, threadName, 0, 0, 0);
        const int64_t now = NowMs(log);
        // snprintf returns the length it wanted, so a long name or function can push prefix past
        // COMMON_LOG_PREFIX_MAX, and the clamp then starts the message at the cut point. Example:
        // now 5123456 ms with startSeconds 5000 prints (000123.456).
        int prefix = std::snprintf(text, COMMON_LOG_PREFIX_MAX + 1,
                                   "%s(%06d.%03d) - [%s] [%s:%ld] %s/%-3d: ", tag ? tag : "",
                                   static_cast<int>(now / 1000) - log->startSeconds,
                                   static_cast<int>(now % 1000), log->name, threadName, tid,
                                   function ? function : "", line);
        if (prefix < 0) prefix = 0;
        if (prefix > COMMON_LOG_PREFIX_MAX) prefix = COMMON_LOG_PREFIX_MAX;
        if (format) {
            va_list args;
            va_start(args, format);
            // Room for the message is COMMON_LOG_TEXT_MAX + 1 minus the prefix, so the whole text,
            // terminator included, stays within 1022 bytes of the 1024-byte field.
            std::vsnprintf(text + prefix, static_cast<size_t>(COMMON_LOG_TEXT_MAX + 1 - prefix),
                           format, args);
            va_end(args);
        }

        // Only the message, without the prefix, goes to the thread's buffer, cut to its size.
        if (level == 0 && t_lastError) std::snprintf(t_lastError, t_lastErrorSize, "%s", text + prefix);

        const unsigned colour = level <= kLevelMax ? level : kLevelMax;
        time_t wall = log->hooks.wallClock ? log->hooks.wallClock(log->hooks.ctx) : time(nullptr);
        struct tm local {};
        // The console date is in local time, from the hooked wall clock when one is set.
        localtime_r(&wall, &local);
        std::snprintf(log->console, sizeof log->console, "%s%02d-%02d %02d:%02d:%02d %s",
                      kLevelColour[colour], local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, text);

        // With an output hook the line goes only there, and no colour reset is printed.
        if (log->hooks.output) {
            log->hooks.output(log->hooks.ctx, level, text, log->console);
            return 0;
        }
        syslog(LOG_USER | LOG_NOTICE, "%s", text);
        std::fputs(log->console, stdout);
    }
    // The reset may interleave with another thread's line; the line itself is whole.
    std::fputs(kColourReset, stdout);
    std::fflush(stdout);
    return 0;
}

int Common_Log_Destroy(CommonLog **handle) {
    if (!handle || !IsLog(*handle)) return -1;
    CommonLog *log = *handle;
    *handle = nullptr;
    // Other threads must be done with the handle: its lock and buffers go away here.
    Common_Lock_Destroy(&log->lock);
    log->valid = 0;
    log->tag = nullptr;
    log->magic = 0;
    if (log->fifoFd >= 0) close(log->fifoFd);
    log->~CommonLog();
    Common_Free(log, __func__, __LINE__);
    return 0;
}

CommonLog *Common_Log_GetDefaultHandle() {
    // The acquire load pairs with the compare-exchange below, so a thread that sees the pointer
    // sees a finished log.
    CommonLog *log = g_defaultLog.load(std::memory_order_acquire);
    if (log) return log;
    char name[kDefaultNameField] = "Default";
    // When the executable name cannot be read, name keeps "Default".
    Common_GetSelfExeName(name, sizeof name);
    CommonLog *made = nullptr;
    if (Common_Log_Create(&made, name, COMMON_LOG_ERROR) != 0) return nullptr;
    // Two threads may race to make it; the loser's log goes away.
    if (!g_defaultLog.compare_exchange_strong(log, made, std::memory_order_acq_rel)) {
        Common_Log_Destroy(&made);
        return log;
    }
    return made;
}

void Common_Log_SetDefaultHandle(CommonLog *log) {
    // The exchange hands the old pointer to this thread alone, so each old default is destroyed
    // once; passing the current default again destroys nothing.
    CommonLog *old = g_defaultLog.exchange(log, std::memory_order_acq_rel);
    if (old && old != log) Common_Log_Destroy(&old);
}

char *Common_GetSelfExeName(char *buffer, int size) {
    if (!buffer || size <= 0) return nullptr;
    char path[kSelfExeField] = {};
    // path was zeroed and readlink gets one byte less than its size, so the result stays
    // terminated.
    if (readlink("/proc/self/exe", path, sizeof path - 1) <= 0) return nullptr;
    const char *slash = std::strrchr(path, '/');
    if (!slash) return nullptr;
    // At most size - 2 characters are copied. Example: size 8 and "/usr/bin/server" give "server".
    std::snprintf(buffer, static_cast<size_t>(size), "%.*s", size >= 2 ? size - 2 : 0, slash + 1);
    return buffer;
}
