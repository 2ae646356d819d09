/*
 * Runs real sh commands through the process helpers and checks their return codes, their captured
 * output and the lines they log through CapturedDefaultLog, which makes a recording log the
 * default for one test. The shell-string runners are checked for the raw wait status, output cut
 * to the buffer, time-outs and bad arguments. The argv runners are checked for running without a
 * shell, masking an argument in the logged command, killing and reaping on time-out, and passing
 * on no extra descriptors. Background spawning is checked with polled reaping, and quoting with a
 * round trip through sh.
 */
#include "common/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/clock.h"
#include "test_support.h"

namespace {

// Signal 0 sends nothing, so kill returns 0 only while the process exists and can be signalled. A
// child that has ended but has not been reaped still counts as alive.
bool Alive(int pid) {
    return kill(pid, 0) == 0;
}

}  // namespace

// Common_System returns the wait status as it is, not the exit code: exit 1 gives 256 and exit 3
// gives 3 << 8 = 768. A null command gives -1.
TEST(System, ReturnsTheRawWaitStatus) {
    CapturedDefaultLog log;
    EXPECT_EQ(Common_System("exit 0"), 0);
    EXPECT_TRUE(log.Has("cmd: exit 0\n"));
    EXPECT_EQ(Common_System("echo lots of output; exit 1"), 256);
    EXPECT_TRUE(log.Has("pclose res is :256\n"));
    EXPECT_EQ(Common_System("exit 3"), 3 << 8);
    EXPECT_EQ(Common_System(nullptr), -1);
}

TEST(System, ReturnsWhenTheShellEndsThoughABackgroundChildRuns) {
    // The child outlives the call: it waits for the file "go", which the
    // test makes only after the call returned (or, should the call wait
    // for the child, gives up after about 30 s), then writes. It must
    // neither hold the call up nor die of its output having nowhere to go.
    char dir[] = "/tmp/tide-system-XXXXXX";
    // mkdtemp replaces the XXXXXX in dir in place, so dir names the created directory from here
    // on.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string go = std::string(dir) + "/go";
    const std::string done = std::string(dir) + "/done";
    // The subshell polls for go every 0.05 s, at most 600 times (about 30 s), and then prints
    // "late" and touches done. The trailing & lets the outer shell exit at once.
    const std::string command = "(i=0; while [ ! -e " + go + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
                                "echo late; touch " + done + ") &";
    ASSERT_EQ(Common_System(command.c_str()), 0);
    // done must not exist yet. A call that waited for the child would return only after the
    // child's 30 s poll had run out and it had touched done.
    EXPECT_NE(access(done.c_str(), F_OK), 0) << "the call waited for the background child";
    // The temporary ofstream creates the empty go file and closes it, which releases the child.
    std::ofstream(go).flush();
    // Polls for done at most 3000 times with a short sleep, so a passing run stops as soon as the
    // child finishes.
    for (int i = 0; i < 3000 && access(done.c_str(), F_OK) != 0; ++i) Common_Sleep(0, 10 * 1000);
    EXPECT_EQ(access(done.c_str(), F_OK), 0) << "the child did not live on after writing";
    // The directory is removed last because rmdir only removes an empty directory.
    unlink(go.c_str());
    unlink(done.c_str());
    rmdir(dir);
}

TEST(ExeCmd, CapturesTheFirstOutputAndEndsTheCommand) {
    CapturedDefaultLog log;
    char buffer[64];
    // exec: the sleep is then the command ended once its output is read,
    // not a child of its shell left running on the test runner's output.
    ASSERT_EQ(Common_Exe_Cmd("echo d41d8cd98f00b204e9800998ecf8427e; exec sleep 30", 5000, buffer,
                             sizeof buffer),
              0);
    // The buffer holds the first output line with its newline and a terminating NUL. The call
    // returned 0 even though the command goes on to sleep 30.
    EXPECT_STREQ(buffer, "d41d8cd98f00b204e9800998ecf8427e\n");

    char small[4];
    // printf writes 6 bytes into a 4-byte buffer: 3 bytes and the NUL are kept, the call still
    // returns 0, and a warning naming the buffer size is logged.
    ASSERT_EQ(Common_Exe_Cmd("printf abcdef", 5000, small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
    EXPECT_TRUE(
        log.Has("CMD[printf abcdef] Output Info Size May Be Overflow, Store Buffer Size = 4\n"));
}

TEST(ExeCmd, TimesOutAndRefusesBadArguments) {
    CapturedDefaultLog log;
    // Starts as "stale" so the check below shows that a time-out clears the buffer.
    char buffer[16] = "stale";
    int64_t start = Common_GetSystemCount64();
    EXPECT_EQ(Common_Exe_Cmd("exec sleep 30", 200, buffer, sizeof buffer), -1);
    // Bounds the elapsed count, so a call that waited out the 30 s sleep fails here.
    EXPECT_LT(Common_GetSystemCount64() - start, 20000);
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(log.Has("select Function Timeout\n"));
    // A zero size, a null command and a null buffer are each refused with COMMON_SHELL_EINVAL, and
    // each logs "Invalid Param".
    EXPECT_EQ(Common_Exe_Cmd("true", 100, buffer, 0), COMMON_SHELL_EINVAL);
    EXPECT_EQ(Common_Exe_Cmd(nullptr, 100, buffer, 4), COMMON_SHELL_EINVAL);
    EXPECT_EQ(Common_Exe_Cmd("true", 100, nullptr, 4), COMMON_SHELL_EINVAL);
    EXPECT_TRUE(log.Has("Invalid Param\n"));
}

TEST(PopenEx, GivesTheOutputAndTheChild) {
    int fd = 0, pid = 0;
    // A failed spawn still sets both outputs to -1 (they were 0 before), so the caller never reads
    // leftover values.
    EXPECT_EQ(popen_ex(nullptr, &fd, &pid), COMMON_SHELL_ESPAWN);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(pid, -1);
    ASSERT_EQ(popen_ex("echo hi", &fd, &pid), 0);
    char text[8] = {};
    // text is zero-filled and the read is limited to 7 bytes, so the 3 bytes "hi\n" stay
    // NUL-terminated for the string comparison.
    EXPECT_EQ(read(fd, text, sizeof text - 1), 3);
    EXPECT_STREQ(text, "hi\n");
    close(fd);
    int code = -2;
    // Common_Reap_Child returns 0 while the child runs, so the loop polls until it reports
    // otherwise or 500 tries pass. code starts at -2 so that a status never written fails the
    // check.
    for (int i = 0; i < 500 && Common_Reap_Child(pid, &code) == 0; ++i) Common_Sleep(0, 10000);
    EXPECT_EQ(code, 0);
}

TEST(ExeArgv, RunsWithoutAShellAndMasksSecrets) {
    CapturedDefaultLog log;
    char out[64];
    // Shell syntax in an argument stays a plain argument.
    const char *const echo[] = {"sh", "-c", "printf '%s' \"$0\"", "a;b $(id) user:pass", nullptr};
    // With this flags value the logged command shows the last argument as ******, while the tool
    // still receives it unchanged, as the output check shows.
    EXPECT_EQ(Common_Exe_Argv(echo, 1u << 3, 5000, out, sizeof out), 0);
    EXPECT_STREQ(out, "a;b $(id) user:pass");
    EXPECT_TRUE(log.Has("cmd: sh -c printf '%s' \"$0\" ******\n"));
    // Checks every captured line, not only the cmd: line, for the masked text.
    for (const auto &line : log.Lines()) EXPECT_EQ(line.find("user:pass"), std::string::npos);

    const char *const fail[] = {"sh", "-c", "exit 7", nullptr};
    // Unlike Common_System, this returns the exit code itself (7). A null output with size 0 is
    // accepted when no output is wanted.
    EXPECT_EQ(Common_Exe_Argv(fail, 0, 0, nullptr, 0), 7);
    const char *const missing[] = {"tide-no-such-tool", nullptr};
    EXPECT_EQ(Common_Exe_Argv(missing, 0, 1000, out, sizeof out), -1);
    const char *const signalled[] = {"sh", "-c", "kill -9 $$", nullptr};
    // A tool killed by a signal gives -1, not a status.
    EXPECT_EQ(Common_Exe_Argv(signalled, 0, 5000, nullptr, 0), -1);
    const char *const empty[] = {nullptr};
    EXPECT_EQ(Common_Exe_Argv(empty, 0, 0, nullptr, 0), -1);
    EXPECT_EQ(Common_Exe_Argv(nullptr, 0, 0, nullptr, 0), -1);
    // A non-null output buffer with size 0 is refused, whereas a null buffer with size 0 was
    // accepted above.
    EXPECT_EQ(Common_Exe_Argv(fail, 0, 0, out, 0), -1);
}

TEST(ExeArgv, KeepsTheStartOfLongOutput) {
    char out[8];
    const char *const lots[] = {
        "sh", "-c", "i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done", nullptr};
    // The tool writes far more than out can hold, yet the call returns its exit code 0 within the
    // time-out, so the unread rest does not leave the tool blocked.
    EXPECT_EQ(Common_Exe_Argv(lots, 0, 20000, out, sizeof out), 0);
    // Only the first 7 bytes and a NUL are kept.
    EXPECT_STREQ(out, "line0\nl");
}

TEST(ExeArgv, TimeOutKillsAndReapsTheTool) {
    CapturedDefaultLog log;
    char out[32];
    // The tool ignores SIGTERM: it has to be killed.
    const char *const stubborn[] = {"sh", "-c", "trap '' TERM; echo $$; while :; do sleep 1; done",
                                    nullptr};
    int64_t start = Common_GetSystemCount64();
    EXPECT_EQ(Common_Exe_Argv(stubborn, 0, 300, out, sizeof out), -1);
    EXPECT_LT(Common_GetSystemCount64() - start, 20000);
    // The pid is parsed from output captured before the time-out hit.
    int pid = atoi(out);
    ASSERT_GT(pid, 0);
    // Because an unreaped child still passes kill(pid, 0), this shows the tool was both killed and
    // reaped.
    EXPECT_FALSE(Alive(pid)) << "tool left running";
}

TEST(ExeArgv, ChildrenInheritNoDescriptorBeyondTheStandardOnes) {
    // 0 to 2 are already open, so the new descriptor is above the standard ones.
    int fd = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GT(fd, 2);
    // The check runs inside the child, where /proc/self/fd lists the child's own descriptors.
    std::string probe =
        "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo leaked || echo clean";
    const char *const argv[] = {"sh", "-c", probe.c_str(), nullptr};
    char out[16];
    EXPECT_EQ(Common_Exe_Argv(argv, 0, 5000, out, sizeof out), 0);
    EXPECT_STREQ(out, "clean\n");
    char buffer[16];
    // The same probe through Common_Exe_Cmd's shell path.
    EXPECT_EQ(Common_Exe_Cmd(probe.c_str(), 5000, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "clean\n");
    close(fd);
}

TEST(SpawnArgv, RunsInTheBackgroundUntilReaped) {
    int pid = -1, code = -2;
    const char *const argv[] = {"sh", "-c", "sleep 0.2; exit 4", nullptr};
    ASSERT_EQ(Common_Spawn_Argv(argv, 0, &pid), 0);
    ASSERT_GT(pid, 0);
    // The child sleeps 0.2 s, so a reap right after the spawn finds it still running and returns
    // 0.
    EXPECT_EQ(Common_Reap_Child(pid, &code), 0);
    int state = 0;
    for (int i = 0; i < 1000 && state == 0; ++i) {
        Common_Sleep(0, 10000);
        state = Common_Reap_Child(pid, &code);
    }
    // 1 means the child was reaped, and code then holds its exit code 4.
    EXPECT_EQ(state, 1);
    EXPECT_EQ(code, 4);
    // The pid is no longer a child of this process, so a second reap fails.
    EXPECT_EQ(Common_Reap_Child(pid, &code), -1) << "already reaped";
    EXPECT_EQ(Common_Reap_Child(0, &code), -1);
    const char *const missing[] = {"tide-no-such-tool", nullptr};
    // A tool that cannot be run fails the spawn and sets pid to -1.
    EXPECT_EQ(Common_Spawn_Argv(missing, 0, &pid), -1);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(Common_Spawn_Argv(argv, 0, nullptr), -1);
}

TEST(ShellQuote, AnyTextReachesTheToolAsOneArgument) {
    const std::string texts[] = {
        "", "/tmp/plain.tar", "two words", "it's", "''", "a;rm -rf /x", "$(id) `id` $HOME", "\"dq\" \\ *?[a]",
        "line\nbreak", "-n",
    };
    for (const std::string &text : texts) {
        // set -- replaces the positional parameters with the quoted word. $# must then be 1 and $1
        // the original text, even for the empty string and for text that looks like an option.
        const std::string script = "set -- " + Common_Shell_Quote(text) + "; printf '%d:%s' $# \"$1\"";
        const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
        char out[256];
        ASSERT_EQ(Common_Exe_Argv(argv, 0, 5000, out, sizeof out), 0) << text;
        // For example, "it's" must come back as "1:it's", which shows the quoting survived the
        // apostrophe.
        EXPECT_EQ(std::string(out), "1:" + text);
    }
}
