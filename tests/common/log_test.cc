/*
 * Tests the logger by replacing its monotonic clock, wall clock and output with hooks that write
 * into a Captured record, so emitted lines can be compared byte for byte. SetUp points the
 * logger's state directory at a temporary directory and TearDown clears it. In that directory
 * Create makes a level pipe named after the log and looks for level files. The tests cover the
 * line layout with thread name and id, level filtering and level files, changing the level through
 * the pipe, cutting long names and messages, null and unrecognised handles, and the process-wide
 * default handle.
 */
#include "common/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/thread.h"
#include "test_support.h"

namespace {

// Holds the time values the hooks hand to the logger and every plain and console line the logger
// emits, in order.
struct Captured {
    int64_t nowMs = 0;
    time_t wall = 0;
    std::vector<std::string> text;
    std::vector<std::string> console;
};

CommonLogHooks CaptureHooks(Captured *c) {
    CommonLogHooks hooks{};
    // Captureless lambdas convert to the plain function pointers the hook struct holds, and ctx
    // carries the Captured record back into them.
    hooks.monotonicMs = [](void *ctx) { return static_cast<Captured *>(ctx)->nowMs; };
    hooks.wallClock = [](void *ctx) { return static_cast<Captured *>(ctx)->wall; };
    hooks.output = [](void *ctx, unsigned, const char *text, const char *console) {
        static_cast<Captured *>(ctx)->text.emplace_back(text);
        static_cast<Captured *>(ctx)->console.emplace_back(console);
    };
    hooks.ctx = c;
    return hooks;
}

// Creates an empty file; below it serves as a level file whose mere presence changes the level.
void Touch(const std::string &path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override { Common_Log_SetStateDir(dir_.Path().c_str()); }
    void TearDown() override { Common_Log_SetStateDir(nullptr); }
    TempDir dir_;
};

}  // namespace

TEST_F(LogTest, LineCarriesTagTimeNameThreadFunctionAndLine) {
    struct Ctx {
        Captured captured;
        long tid = 0;
    } ctx;
    CommonLog *log = nullptr;
    ASSERT_EQ(Common_Log_Create(&log, "tideUpdate_LOG", 3), 0);
    ctx.captured.nowMs = 1000;  // the clock at installation starts the count
    ctx.captured.wall = 1700000000;
    CommonLogHooks hooks = CaptureHooks(&ctx.captured);
    ASSERT_EQ(Common_Log_SetHooks(log, &hooks), 0);
    // 13345 minus the 1000 read at installation leaves 12345 ms, which prints as (000012.345).
    ctx.captured.nowMs = 13345;

    CommonThreadRec *thread = nullptr;
    struct Run {
        CommonLog *log;
        Ctx *ctx;
    } run{log, &ctx};
    // Logging from a named thread puts that name and its kernel thread id in the line, so the id
    // is read with gettid inside the thread to build the expected text.
    ASSERT_EQ(Common_Thread_Create(
                  &thread, "updateThread", 0, 0,
                  [](CommonThreadRec *, void *data) {
                      auto *r = static_cast<Run *>(data);
                      r->ctx->tid = syscall(SYS_gettid);
                      Common_Log_Out(r->log, 0, 57, "updateThread", "[ERROR]", "Wtdg_SetTime %d\n",
                                     120);
                      Common_Log_Out(r->log, 2, 7, "f", nullptr, "x");
                  },
                  &run),
              0);
    Common_Thread_Destroy(&thread);

    ASSERT_EQ(ctx.captured.text.size(), 2u);
    char expected[256];
    // Level 0 with the [ERROR] tag gives the tag, the elapsed time, the log name, the thread name
    // and id, then function/line and the formatted message.
    std::snprintf(expected, sizeof expected,
                  "[ERROR](000012.345) - [tideUpdate_LOG] [updateThread:%ld] updateThread/57 : "
                  "Wtdg_SetTime 120\n",
                  ctx.tid);
    EXPECT_EQ(ctx.captured.text[0], expected);
    // No tag prints as nothing before the parenthesis.
    std::snprintf(expected, sizeof expected,
                  "(000012.345) - [tideUpdate_LOG] [updateThread:%ld] f/7  : x", ctx.tid);
    EXPECT_EQ(ctx.captured.text[1], expected);

    struct tm local {};
    // The console copy starts with the month, day and time of the wall-clock hook's value, so the
    // expected date is built from that same value with localtime_r.
    localtime_r(&ctx.captured.wall, &local);
    char date[32];
    std::snprintf(date, sizeof date, "%02d-%02d %02d:%02d:%02d ", local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    // The level 0 console line begins with a colour escape before the date, while the level 2 line
    // begins with the reset escape.
    EXPECT_EQ(ctx.captured.console[0], "\33[0;31m" + std::string(date) + ctx.captured.text[0]);
    EXPECT_EQ(ctx.captured.console[1].substr(0, 4), "\33[0m");
    Common_Log_Destroy(&log);
}

TEST_F(LogTest, LevelFiltersAndIsClampedAndOverriddenByLevelFiles) {
    CommonLog *log = nullptr;
    ASSERT_EQ(Common_Log_Create(&log, "levels", 7), 0);
    Captured captured;
    CommonLogHooks hooks = CaptureHooks(&captured);
    Common_Log_SetHooks(log, &hooks);
    // A log created at 7 still refuses level 4, so the level is held at 3; Out returns 1 for a
    // filtered line and 0 for a printed one.
    EXPECT_EQ(Common_Log_Out(log, 3, 1, "f", "[DEBUG]", "shown"), 0);
    EXPECT_EQ(Common_Log_Out(log, 4, 1, "f", "[DEBUG]", "never"), 1);
    Common_Log_Destroy(&log);

    // With loglv2 and loglv1 both present, a log created at 3 prints level 1 and filters level 2,
    // so the effective level is 1.
    Touch(dir_.File("loglv2"));
    Touch(dir_.File("loglv1"));
    ASSERT_EQ(Common_Log_Create(&log, "levels", 3), 0);
    Common_Log_SetHooks(log, &hooks);
    EXPECT_EQ(Common_Log_Out(log, 1, 1, "f", "[WARN ]", "shown"), 0);
    EXPECT_EQ(Common_Log_Out(log, 2, 1, "f", "[INFO ]", "hidden"), 1);
    Common_Log_Destroy(&log);
    // Only the two lines that returned 0 reached the output hook, one from each log.
    EXPECT_EQ(captured.text.size(), 2u);
}

TEST_F(LogTest, LevelPipeChangesTheRunningLevel) {
    CommonLog *log = nullptr;
    ASSERT_EQ(Common_Log_Create(&log, "piped", 3), 0);
    Captured captured;
    CommonLogHooks hooks = CaptureHooks(&captured);
    Common_Log_SetHooks(log, &hooks);
    // The pipe carries the log's name. Opening it non-blocking for writing fails at once when no
    // reader has it open, so the assertion fails instead of the test hanging.
    const std::string pipe = dir_.File("piped");
    auto write = [&](const char *text) {
        int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(fd);
    };
    EXPECT_EQ(Common_Log_Out(log, 3, 1, "f", "[DEBUG]", "a"), 0);
    // Writing "0" leaves errors only: the warning returns 1 while the error still prints.
    write("0");
    EXPECT_EQ(Common_Log_Out(log, 1, 1, "f", "[WARN ]", "b"), 1);
    EXPECT_EQ(Common_Log_Out(log, 0, 1, "f", "[ERROR]", "c"), 0);
    // Out-of-range and non-numeric text leaves the level at 0, so warnings stay filtered after
    // each write.
    for (const char *ignored : {"9", "x", "-1"}) {
        write(ignored);
        EXPECT_EQ(Common_Log_Out(log, 1, 1, "f", "[WARN ]", "d"), 1) << ignored;
    }
    // A trailing newline is accepted, so "2\n" raises the level far enough for info lines to
    // print.
    write("2\n");
    EXPECT_EQ(Common_Log_Out(log, 2, 1, "f", "[INFO ]", "e"), 0);
    Common_Log_Destroy(&log);
}

TEST_F(LogTest, LongNamesAndMessagesAreCut) {
    CommonLog *log = nullptr;
    // The 40-character name is cut to 30 characters, both in the line and in the pipe's file name.
    const std::string name40(40, 'n');
    ASSERT_EQ(Common_Log_Create(&log, name40.c_str(), 3), 0);
    Captured captured;
    CommonLogHooks hooks = CaptureHooks(&captured);
    Common_Log_SetHooks(log, &hooks);
    const std::string message(3000, '#');
    Common_Log_Out(log, 0, 1, std::string(200, 'f').c_str(), "[ERROR]", "%s", message.c_str());
    ASSERT_EQ(captured.text.size(), 1u);
    const std::string &line = captured.text[0];
    EXPECT_NE(line.find("[" + std::string(30, 'n') + "]"), std::string::npos);
    EXPECT_EQ(line.find(std::string(31, 'n')), std::string::npos);
    // The 3000-byte message is cut so the whole line is exactly COMMON_LOG_TEXT_MAX bytes, and the
    // 200-character function name pushes the prefix past its limit.
    EXPECT_EQ(line.size(), static_cast<size_t>(COMMON_LOG_TEXT_MAX));
    // The prefix is cut at its limit and the message follows it directly.
    EXPECT_EQ(line.find('#'), static_cast<size_t>(COMMON_LOG_PREFIX_MAX));
    EXPECT_EQ(access(dir_.File(std::string(30, 'n')).c_str(), F_OK), 0) << "level pipe";
    Common_Log_Destroy(&log);
}

TEST_F(LogTest, NullAndForeignHandles) {
    // Out returns 0 for a null or unrecognised handle, while the other calls return -1.
    EXPECT_EQ(Common_Log_Out(nullptr, 0, 1, "f", "[ERROR]", "x"), 0);
    EXPECT_EQ(Common_Log_Create(nullptr, "x", 0), -1);
    EXPECT_EQ(Common_Log_Destroy(nullptr), -1);
    CommonLog *log = nullptr;
    EXPECT_EQ(Common_Log_Destroy(&log), -1);
    // The zeroed buffer is large enough to be read as a log, but Create never made it, so SetHooks
    // and Destroy refuse it.
    alignas(16) unsigned char zeros[4096] = {};
    auto *foreign = reinterpret_cast<CommonLog *>(zeros);
    EXPECT_EQ(Common_Log_Out(foreign, 0, 1, "f", "[ERROR]", "x"), 0);
    EXPECT_EQ(Common_Log_SetHooks(foreign, nullptr), -1);
    EXPECT_EQ(Common_Log_Destroy(&foreign), -1);
}

TEST_F(LogTest, DefaultHandleIsMadeOnFirstUseAndReplaced) {
    // Clearing the default first forces the next Get to create a fresh handle named after the
    // executable.
    Common_Log_SetDefaultHandle(nullptr);
    CommonLog *first = Common_Log_GetDefaultHandle();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Common_Log_GetDefaultHandle(), first);
    char exe[64] = {};
    ASSERT_NE(Common_GetSelfExeName(exe, sizeof exe), nullptr);
    // Named after the executable, so its pipe carries that name.
    EXPECT_EQ(access(dir_.File(exe).c_str(), F_OK), 0);
    // The implicit log prints errors only.
    EXPECT_EQ(LOG_WARN("hidden"), 1);

    CommonLog *mine = nullptr;
    ASSERT_EQ(Common_Log_Create(&mine, nullptr, 3), 0);
    // A log created with no name uses the process id as its pipe name.
    EXPECT_EQ(access(dir_.File(std::to_string(getpid())).c_str(), F_OK), 0);
    Common_Log_SetDefaultHandle(mine);
    EXPECT_EQ(Common_Log_GetDefaultHandle(), mine);
    // Reset so later tests do not find this handle as the default.
    Common_Log_SetDefaultHandle(nullptr);
}

TEST(SelfExeName, CutsToTheBufferAndRefusesNoBuffer) {
    char name[64] = {};
    ASSERT_NE(Common_GetSelfExeName(name, sizeof name), nullptr);
    EXPECT_STREQ(name, "common_test");
    char small[6] = "zzzzz";
    ASSERT_NE(Common_GetSelfExeName(small, sizeof small), nullptr);
    // Six bytes of buffer yield "comm", four characters of the executable name.
    EXPECT_STREQ(small, "comm");
    EXPECT_EQ(Common_GetSelfExeName(nullptr, 10), nullptr);
    EXPECT_EQ(Common_GetSelfExeName(name, 0), nullptr);
}
