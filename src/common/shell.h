// Running the device's commands and tools.
//
// Common_System and Common_Exe_Cmd hand a command line to "/bin/sh -c":
// callers put only fixed text or checked values into it. Values that come
// from outside go through Common_Exe_Argv / Common_Spawn_Argv, which start
// a tool with an argument list and no shell.
//
// Children inherit standard input and standard error and no other
// descriptor of the process besides the standard output given to them.
#pragma once

#include <string>
#include <string_view>

// Runs command to its end, its output going to the null device; a
// background child it leaves is not waited for. 0 when the wait status
// was 0, -1 on failure to start or wait, else the raw wait status (exit 1
// gives 256).
int Common_System(const char *command);
// Runs command, waits at most timeoutMs for its first output, captures one
// read of at most length - 1 bytes into buffer, then ends it with SIGTERM.
// 0 when output was captured, -1 on failure or time-out, -22 for a missing
// command or buffer or a length of 0.
int Common_Exe_Cmd(const char *command, unsigned timeoutMs, char *buffer, int length);
// Starts command with its standard output on *outputFd. Both outputs are -1
// first; 0, or -1009 when the pipe or child cannot be made.
int popen_ex(const char *command, int *outputFd, int *childPid);

inline constexpr int COMMON_SHELL_EINVAL = -22;
inline constexpr int COMMON_SHELL_ESPAWN = -1009;

// Runs argv[0] (looked up in PATH) with the argument list argv (null-terminated), without a shell.
// Arguments whose index bit is set in secretMask are shown as "******" in the logged command line.
// Waits at most timeoutMs (0 = no limit) for the tool to end; on time-out the tool is killed
// (SIGTERM, then SIGKILL) and reaped.
// output (may be null) receives up to outputLen-1 bytes of the tool's standard output,
// NUL-terminated; the rest is read and dropped. Without output the tool's standard output is
// inherited.
// Returns the tool's exit code (0..255), -1 when it could not be started, was killed by a signal or
// timed out.
int Common_Exe_Argv(const char *const argv[], unsigned secretMask, unsigned timeoutMs, char *output,
                    int outputLen);
// Starts argv like Common_Exe_Argv but does not wait: *childPid receives the process id (reaped
// later with Common_Reap_Child). The tool's standard output is inherited. 0, or -1 when it could
// not be started.
int Common_Spawn_Argv(const char *const argv[], unsigned secretMask, int *childPid);
// Non-blocking reap: 1 and *exitCode (exit code, or -1 for a signal) when the child has ended, 0
// while it runs, -1 on error.
int Common_Reap_Child(int childPid, int *exitCode);

// text as one word of a "/bin/sh -c" command line: in single quotes, each
// quote inside written as '\''. Whatever text holds (spaces, ";", "$(",
// quotes, newlines), the shell hands it to the tool as one argument.
std::string Common_Shell_Quote(std::string_view text);
