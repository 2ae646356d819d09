#include "common/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/log.h"

extern char **environ;

namespace {

constexpr const char *kShell = "/bin/sh";
constexpr const char *kNullDevice = "/dev/null";
constexpr const char *kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr const char *kSecretShown = "******";
// How long a tool asked to end with SIGTERM has before SIGKILL.
constexpr int64_t kTermGraceMs = 2000;
// How often a wait with a time limit looks at the child.
constexpr int kPollStepMs = 10;
// The logged command line of an argument-list tool.
constexpr size_t kLoggedLineMax = 1024;
constexpr size_t kDrainChunk = 4096;
constexpr size_t kToolPathMax = 512;
// How often a capturing wait looks whether the tool itself has ended.
constexpr int64_t kReadStepMs = 100;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Starts path with argv. The child's standard output is stdoutFd when given
// (else inherited); every descriptor above 2 is closed in the child, so
// listening sockets and device files never leak into a tool, and the
// child's signals start from their defaults with nothing blocked.
int Spawn(const char *path, const char *const argv[], int stdoutFd, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    int rc = 0;
    if (stdoutFd >= 0 && stdoutFd != STDOUT_FILENO)
        rc = posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawn(pid, path, &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

int WaitBlocking(pid_t pid, int *status) {
    for (;;) {
        pid_t got = waitpid(pid, status, 0);
        if (got == pid) return 0;
        if (got < 0 && errno == EINTR) continue;
        return -1;
    }
}

// Waits for the child until deadlineMs on the monotonic clock. 1 when it
// ended (status filled), 0 when the time ran out, -1 on error.
int WaitUntil(pid_t pid, int *status, int64_t deadlineMs) {
    for (;;) {
        pid_t got = waitpid(pid, status, WNOHANG);
        if (got == pid) return 1;
        if (got < 0 && errno != EINTR) return -1;
        if (Common_GetSystemCount64() >= deadlineMs) return 0;
        Common_Sleep(0, kPollStepMs * 1000);
    }
}

// Ends a child: SIGTERM, SIGKILL after a grace period, and reaps it.
void KillAndReap(pid_t pid) {
    int status = 0;
    kill(pid, SIGTERM);
    if (WaitUntil(pid, &status, Common_GetSystemCount64() + kTermGraceMs) != 0) return;
    kill(pid, SIGKILL);
    WaitBlocking(pid, &status);
}

int ExitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tool's path: argv[0] itself when it names a path, else the first
// executable file of that name in PATH.
bool ResolveTool(const char *name, char *path, size_t size) {
    if (!name || !*name) return false;
    if (std::strchr(name, '/')) {
        if (std::snprintf(path, size, "%s", name) >= static_cast<int>(size)) return false;
        return access(path, X_OK) == 0;
    }
    const char *search = std::getenv("PATH");
    if (!search || !*search) search = kDefaultPath;
    for (;;) {
        const char *colon = std::strchr(search, ':');
        int dirLen = static_cast<int>(colon ? colon - search : std::strlen(search));
        const char *dir = dirLen ? search : ".";
        if (!dirLen) dirLen = 1;
        int n = std::snprintf(path, size, "%.*s/%s", dirLen, dir, name);
        struct stat st {};
        if (n > 0 && n < static_cast<int>(size) && stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
            access(path, X_OK) == 0)
            return true;
        if (!colon) return false;
        search = colon + 1;
    }
}

void LogCommandLine(const char *const argv[], unsigned secretMask, const char *function) {
    char line[kLoggedLineMax];
    size_t used = 0;
    line[0] = 0;
    for (unsigned i = 0; argv[i]; ++i) {
        const bool secret = i < 32 && (secretMask & (1u << i)) != 0;
        int n = std::snprintf(line + used, sizeof line - used, "%s%s", i ? " " : "",
                              secret ? kSecretShown : argv[i]);
        if (n < 0 || static_cast<size_t>(n) >= sizeof line - used) break;
        used += static_cast<size_t>(n);
    }
    Common_Log_Out(Common_Log_GetDefaultHandle(), COMMON_LOG_DEBUG, __LINE__, function, "[DEBUG]",
                   "cmd: %s\n", line);
}

bool ValidArgv(const char *const argv[]) {
    return argv && argv[0] && argv[0][0];
}

}  // namespace

int Common_System(const char *command) {
    if (!command) return -1;
    LOG_DEBUG("cmd: %s\n", command);
    // The output is dropped, so it goes straight to the null device rather
    // than through a pipe we drain: a background child ("daemon &") keeps
    // a pipe open after the shell has exited, and the wait for its end of
    // output would last as long as that child; closing the pipe instead
    // would kill the child with SIGPIPE when it next writes.
    Fd sink(open(kNullDevice, O_WRONLY | O_CLOEXEC));
    pid_t pid = -1;
    const char *const argv[] = {"sh", "-c", command, nullptr};
    if (sink.fd < 0 || Spawn(kShell, argv, sink.fd, &pid) != 0) {
        int error = errno;
        std::perror("popen");
        LOG_ERROR("popen error: %s\n", std::strerror(error));
        return -1;
    }
    close(sink.Release());
    int status = 0;
    if (WaitBlocking(pid, &status) != 0) {
        std::perror("pclose");
        LOG_ERROR("close popen file pointer fp error!\n");
        return -1;
    }
    if (status == 0) return 0;
    LOG_ERROR("pclose res is :%d\n", status);
    return status;
}

int popen_ex(const char *command, int *outputFd, int *childPid) {
    if (outputFd) *outputFd = -1;
    if (childPid) *childPid = -1;
    if (!command || !outputFd || !childPid) return COMMON_SHELL_ESPAWN;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG_ERROR("Create Pipe Failed\n");
        return COMMON_SHELL_ESPAWN;
    }
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    const char *const argv[] = {"sh", "-c", command, nullptr};
    pid_t pid = -1;
    if (Spawn(kShell, argv, writeEnd.fd, &pid) != 0) {
        LOG_ERROR("vfork Failed\n");
        return COMMON_SHELL_ESPAWN;
    }
    *outputFd = readEnd.Release();
    *childPid = pid;
    return 0;
}

int Common_Exe_Cmd(const char *command, unsigned timeoutMs, char *buffer, int length) {
    if (!command || !buffer || length <= 0) {
        LOG_ERROR("Invalid Param\n");
        return COMMON_SHELL_EINVAL;
    }
    std::memset(buffer, 0, static_cast<size_t>(length));
    int fd = -1;
    int pid = -1;
    if (popen_ex(command, &fd, &pid) != 0) {
        LOG_ERROR("popen_ex function Failed\n");
        return -1;
    }
    Fd output(fd);
    int result = -1;
    const int64_t deadline = Common_GetSystemCount64() + timeoutMs;
    for (;;) {
        pollfd p{output.fd, POLLIN, 0};
        int64_t left = deadline - Common_GetSystemCount64();
        if (left < 0) left = 0;
        int ready = poll(&p, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            LOG_ERROR("select Function Error\n");
        } else if (ready == 0) {
            LOG_ERROR("select Function Timeout\n");
        } else {
            ssize_t got;
            do {
                got = read(output.fd, buffer, static_cast<size_t>(length));
            } while (got < 0 && errno == EINTR);
            if (got == length)
                LOG_WARN("CMD[%s] Output Info Size May Be Overflow, Store Buffer Size = %u\n",
                         command, static_cast<unsigned>(length));
            buffer[length - 1] = 0;
            result = 0;
        }
        break;
    }
    close(output.Release());
    // A terminal's signals must not interrupt the wait for the child.
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGQUIT);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    KillAndReap(pid);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return result;
}

int Common_Exe_Argv(const char *const argv[], unsigned secretMask, unsigned timeoutMs, char *output,
                    int outputLen) {
    if (!ValidArgv(argv) || (output && outputLen <= 0)) return -1;
    if (output) output[0] = 0;
    LogCommandLine(argv, secretMask, __func__);
    char path[kToolPathMax];
    if (!ResolveTool(argv[0], path, sizeof path)) {
        LOG_ERROR("%s: not found\n", argv[0]);
        return -1;
    }
    Fd readEnd;
    pid_t pid = -1;
    {
        Fd writeEnd;
        if (output) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) {
                LOG_ERROR("pipe: %s\n", std::strerror(errno));
                return -1;
            }
            readEnd.fd = fds[0];
            writeEnd.fd = fds[1];
        }
        if (Spawn(path, argv, writeEnd.fd, &pid) != 0) {
            LOG_ERROR("%s: %s\n", argv[0], std::strerror(errno));
            return -1;
        }
    }
    const bool limited = timeoutMs > 0;
    const int64_t deadline = Common_GetSystemCount64() + timeoutMs;
    int status = 0;
    bool ended = false;
    int used = 0;
    // Read until end of output, but stop when the tool itself has ended: a
    // process it left behind may hold the pipe open.
    while (readEnd.fd >= 0) {
        int64_t left = limited ? deadline - Common_GetSystemCount64() : kReadStepMs;
        if (left <= 0) break;
        // Once the tool has ended, only what it already wrote is taken.
        const int wait = ended ? 0 : static_cast<int>(left < kReadStepMs ? left : kReadStepMs);
        pollfd p{readEnd.fd, POLLIN, 0};
        int ready = poll(&p, 1, wait);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            char chunk[kDrainChunk];
            ssize_t got = read(readEnd.fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            int room = outputLen - 1 - used;
            int keep = got < room ? static_cast<int>(got) : room;
            if (keep > 0) {
                std::memcpy(output + used, chunk, static_cast<size_t>(keep));
                used += keep;
            }
            continue;
        }
        if (ready == 0 && ended) break;
        if (ready == 0 && waitpid(pid, &status, WNOHANG) == pid) ended = true;
    }
    if (output) output[used] = 0;
    if (!ended) {
        int waited = limited ? WaitUntil(pid, &status, deadline)
                             : (WaitBlocking(pid, &status) == 0 ? 1 : -1);
        if (waited != 1) {
            if (waited == 0) LOG_ERROR("%s: no end after %u ms, killed\n", argv[0], timeoutMs);
            KillAndReap(pid);
            return -1;
        }
    }
    return ExitCode(status);
}

int Common_Spawn_Argv(const char *const argv[], unsigned secretMask, int *childPid) {
    if (childPid) *childPid = -1;
    if (!ValidArgv(argv) || !childPid) return -1;
    LogCommandLine(argv, secretMask, __func__);
    char path[kToolPathMax];
    if (!ResolveTool(argv[0], path, sizeof path)) {
        LOG_ERROR("%s: not found\n", argv[0]);
        return -1;
    }
    pid_t pid = -1;
    if (Spawn(path, argv, -1, &pid) != 0) {
        LOG_ERROR("%s: %s\n", argv[0], std::strerror(errno));
        return -1;
    }
    *childPid = pid;
    return 0;
}

int Common_Reap_Child(int childPid, int *exitCode) {
    if (childPid <= 0) return -1;
    int status = 0;
    for (;;) {
        pid_t got = waitpid(childPid, &status, WNOHANG);
        if (got == 0) return 0;
        if (got == childPid) {
            if (exitCode) *exitCode = ExitCode(status);
            return 1;
        }
        if (errno == EINTR) continue;
        return -1;
    }
}

std::string Common_Shell_Quote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}
