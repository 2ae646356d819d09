/*
 * These tests drive the update server only through its public calls. UpdateServer_Upgrade starts a
 * task and returns a handle. UpdateServer_GetUpgradeState and UpdateServer_GetUpgradeProgress poll
 * that task, and UpdateServer_CloseUpgradeHandle ends it. The fixture makes a temporary directory
 * and passes it to the server as the simulated root through TIDE_SIM_ROOT. It also installs web
 * ops that record their calls in g_webCalls and resets the fake installers. Fake installers can be
 * held at entry and given a status by hand, so a test can read the state while an install is still
 * running. Every test closes its handle, and the fixture's destructor releases any held installer
 * and ends a task that a test left behind.
 */
#include "upgrade/update_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/wait_until.h"
#include "upgrade/log_lines.h"
#include "upgrade/board_type.h"
#include "upgrade/fake_installers.h"
#include "upgrade/update_server_web.h"

namespace {

// Upper bound in milliseconds for fake_installers_WaitHeld, taken from the shared generous wait.
constexpr int kWaitMs = test_wait::kGenerousMs;

// FormatPicksTheInstallerThatGetsTheStreamAtItsStart compares this list as a whole, so both the
// order and the count of calls matter.
std::vector<std::string> g_webCalls;  // written on the task thread, read after it ended
void stopWeb() { g_webCalls.emplace_back("stop"); }
// Answers 0 on every call, and records "endpoint" after any "stop" of the same task.
int startEndpoint() {
    g_webCalls.emplace_back("endpoint");
    return 0;
}

class UpdateServerTest : public ::testing::Test {
  protected:
    UpdateServerTest() {
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array and not a
        // literal.
        char pattern[] = "/tmp/update_server_XXXXXX";
        dir_ = ::mkdtemp(pattern);
        // A camera without signing keys: factory data without the line.
        File("factory.ini", "");
        ::setenv("TIDE_SIM_ROOT", dir_.c_str(), 1);
        // Call counts and the last call start empty, so fake_installers_Calls() counts only this
        // test's installs.
        fake_installers_Reset();
        g_webCalls.clear();
        // The server is handed a pointer, so the table is static to stay valid after the
        // constructor returns.
        static const UpdateServerWebOps ops = {stopWeb, startEndpoint};
        UpdateServer_SetWebOps(&ops);
    }
    ~UpdateServerTest() override {
        // The installer is released first, so a task held at entry can finish before its handle is
        // closed.
        fake_installers_Release();
        // A task left by a test (the wrong-handle close) is ended here.
        UpdateServerItem *item = updateServer_getUpdateItem();
        // Closes until the answer is non-zero. A 0 answer, as after a wrong-handle close, still
        // leaves the thread, which is destroyed just below.
        while (UpdateServer_CloseUpgradeHandle(item->handle) != 0) {
        }
        if (item->taskExists) {
            Common_Thread_Destroy(&item->thread);
            item->taskExists = 0;
        }
        UpdateServer_SetWebOps(nullptr);
        ::unsetenv("TIDE_SIM_ROOT");
        // Removes the directory together with every file the test wrote into it.
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Binary mode writes the bytes exactly as given. The full path is returned because that is
    // what UpdateServer_Upgrade takes.
    std::string File(const std::string &name, const std::string &contents) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    // Polls the public state until it leaves "updating" (or the wait's
    // bound passes: then "updating"). pause 0 polls without pause.
    static int WaitForEnd(int handle, std::chrono::milliseconds pause = test_wait::kPollPause) {
        // If the wait runs out, the last state read is what is returned, so the starting value
        // only matters when no read happens.
        int state = UPDATE_STATE_UPDATING;
        test_wait::WaitUntil(
            [&] {
                state = UpdateServer_GetUpgradeState(handle);
                // None: the task has begun and its installer has not yet
                // set a state of its own.
                return state != UPDATE_STATE_UPDATING && state != UPDATE_STATE_NONE;
            },
            test_wait::kGenerous, pause);
        // None is folded into updating, so callers see one "not ended" value.
        return state == UPDATE_STATE_NONE ? UPDATE_STATE_UPDATING : state;
    }

    // Collects the server's log output, so tests can check exact lines with Has and check that
    // nothing new was logged with Count.
    LogLines log_{"update_server_test"};
    std::string dir_;
};

// Handles count down by one from the current value, and 0 wraps to INT_MAX, so a handle is never
// negative. For example, before 1 gives 0, and before 0 gives INT_MAX.
TEST_F(UpdateServerTest, HandlesCountDownFromTheFirstAndWrapAfterZero) {
    UpdateServerItem *item = updateServer_getUpdateItem();
    const std::string file = File("fw.bin", "BUPF....");
    // Each case below overwrites this starting value again.
    item->handle = INT_MAX;  // as the process starts
    struct {
        int before;
        int expected;
    } cases[] = {{INT_MAX, INT_MAX - 1}, {INT_MAX - 1, INT_MAX - 2}, {1, 0}, {0, INT_MAX}};
    for (const auto &c : cases) {
        item->handle = c.before;
        // The third argument 1 says the path names a file; RefusedUpgradesLeaveNothingOpen shows
        // that 0 is refused.
        const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
        EXPECT_EQ(handle, c.expected) << c.before;
        EXPECT_EQ(WaitForEnd(handle), UPDATE_STATE_FINISHED);
        EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);
    }
}

// Only the exact upper-case magic "BRPU" picks the RPUF installer. Lower case and unknown magics
// both go to BUPF.
TEST_F(UpdateServerTest, FormatPicksTheInstallerThatGetsTheStreamAtItsStart) {
    struct {
        const char *contents;
        int format;
    } cases[] = {{"BRPU rest of image", UPDATE_FORMAT_RPUF},
                 {"BUPF package", UPDATE_FORMAT_BUPF},
                 {"brpu lower case", UPDATE_FORMAT_BUPF},
                 {"XYZW", UPDATE_FORMAT_BUPF}};
    for (const auto &c : cases) {
        fake_installers_Reset();
        g_webCalls.clear();
        const std::string file = File("fw.bin", c.contents);
        const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
        ASSERT_GE(handle, 0);
        EXPECT_EQ(WaitForEnd(handle), UPDATE_STATE_FINISHED) << c.contents;
        EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);
        const FakeInstallerCall call = fake_installers_LastCall();
        EXPECT_EQ(call.format, c.format) << c.contents;
        EXPECT_EQ(call.fileName, file);
        // The installer receives up to the first 8 bytes: "BRPU rest of image" gives "BRPU res",
        // while "XYZW" gives the whole 4 bytes.
        EXPECT_EQ(call.head, std::string(c.contents).substr(0, 8));
        // Each install stops the web server and then starts the endpoint, once each.
        EXPECT_EQ(g_webCalls, (std::vector<std::string>{"stop", "endpoint"}));
        // Closing clears the record's file pointer.
        EXPECT_EQ(updateServer_getUpdateItem()->file, nullptr);
    }
}

// Three bytes cannot hold a 4-byte magic. The check fails before any installer runs or any web op
// is called, and progress stays 0.
TEST_F(UpdateServerTest, ShortFileFailsWithoutAnInstallerOrTouchingTheWebServers) {
    const std::string file = File("short.bin", "BRP");
    const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(WaitForEnd(handle), UPDATE_STATE_FAILED);
    EXPECT_EQ(UpdateServer_GetUpgradeProgress(handle), 0);
    EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);
    EXPECT_EQ(fake_installers_Calls(), 0);
    EXPECT_TRUE(g_webCalls.empty());
    // The strings must match the server's log lines character for character.
    EXPECT_TRUE(log_.Has("Read data so shot.\n"));
    EXPECT_TRUE(log_.Has("Check update file error.\n"));
}

// The task fails between two of its writes that a query reads: polled
// without pause, no query may land between them and answer an error
// (nor anything but "updating" or "none" before the failure). How soon
// the task ends is no concern here.
TEST_F(UpdateServerTest, UnreadableFileIsNeverReportedAsAnError) {
    // The race this test looks for is rare, so the task is run many times.
    constexpr int kRounds = 200;
    const std::string file = File("short.bin", "BRP");
    for (int round = 0; round < kRounds; ++round) {
        const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
        ASSERT_GE(handle, 0);
        // A pause of 0 keeps querying without a gap, so a read landing between the task's two
        // writes becomes as likely as possible.
        ASSERT_EQ(WaitForEnd(handle, std::chrono::milliseconds(0)), UPDATE_STATE_FAILED) << "round " << round;
        EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);
    }
}

// An installer leaves its status as it ended; the next task in the same
// process reports "updating" from the moment it counts itself started,
// not the end of the install before.
TEST_F(UpdateServerTest, NextTaskNeverReadsTheEndOfTheInstallBefore) {
    // Both formats are run, because each installer keeps its own ended status across tasks.
    for (const char *contents : {"BRPU image", "BUPF package"}) {
        SCOPED_TRACE(contents);
        fake_installers_Reset();
        const std::string file = File("fw.bin", contents);
        int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
        ASSERT_EQ(WaitForEnd(handle), UPDATE_STATE_FINISHED);
        EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);

        // The second task is stopped before its installer writes anything. Any read here can only
        // come from the server's own start state or from the previous install's leftovers.
        fake_installers_HoldAtEntry();
        handle = UpdateServer_Upgrade(0, file.c_str(), 1);
        ASSERT_TRUE(fake_installers_WaitHeld(kWaitMs));
        EXPECT_EQ(UpdateServer_GetUpgradeState(handle), UPDATE_STATE_UPDATING);
        EXPECT_EQ(UpdateServer_GetUpgradeProgress(handle), 0);
        // After release the held install runs to its end, and closing the handle waits out the
        // task.
        fake_installers_Release();
        EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);
    }
}

TEST_F(UpdateServerTest, SlowInstallReportsUpdatingAndProgressNeverFallsBack) {
    // The result is 0 and the installer is held at entry; FailedInstallStaysVisibleUntilClosed
    // passes -1 to make it fail.
    fake_installers_Reset(0, true);
    const std::string file = File("fw.bin", "BRPU image");
    const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
    ASSERT_GE(handle, 0);
    ASSERT_TRUE(fake_installers_WaitHeld(kWaitMs));

    EXPECT_EQ(UpdateServer_GetUpgradeState(handle), UPDATE_STATE_UPDATING);
    fake_installers_SetStatus(UPDATE_TASK_WORKING, 60);
    EXPECT_EQ(UpdateServer_GetUpgradeProgress(handle), 60);
    // Progress is reported as the highest value seen so far: 60, then 30, still reads 60, and 75
    // then reads 75.
    fake_installers_SetStatus(UPDATE_TASK_WORKING, 30);  // e.g. the next partition begins
    EXPECT_EQ(UpdateServer_GetUpgradeProgress(handle), 60);
    fake_installers_SetStatus(UPDATE_TASK_WORKING, 75);
    EXPECT_EQ(UpdateServer_GetUpgradeProgress(handle), 75);

    fake_installers_Release();
    EXPECT_EQ(WaitForEnd(handle), UPDATE_STATE_FINISHED);
    // A finished install reads 100 whatever the installer last set.
    EXPECT_EQ(UpdateServer_GetUpgradeProgress(handle), 100);
    EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);

    // Closed: no state, no progress, and nothing logged for asking.
    const size_t lines = log_.Count();
    // A closed handle answers -1 for both queries.
    EXPECT_EQ(UpdateServer_GetUpgradeState(handle), -1);
    EXPECT_EQ(UpdateServer_GetUpgradeProgress(handle), -1);
    EXPECT_EQ(log_.Count(), lines);

    // The next upgrade starts its progress from 0 again.
    fake_installers_Reset(0, true);
    // This reads 10, not 75 or 100 left from the task before.
    const int next = UpdateServer_Upgrade(0, file.c_str(), 1);
    ASSERT_TRUE(fake_installers_WaitHeld(kWaitMs));
    fake_installers_SetStatus(UPDATE_TASK_WORKING, 10);
    EXPECT_EQ(UpdateServer_GetUpgradeProgress(next), 10);
    fake_installers_Release();
    EXPECT_EQ(UpdateServer_CloseUpgradeHandle(next), 1);
}

TEST_F(UpdateServerTest, FailedInstallStaysVisibleUntilClosed) {
    // An installer result of -1 makes the install fail.
    fake_installers_Reset(-1);
    const std::string file = File("fw.bin", "BUPF");
    const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(WaitForEnd(handle), UPDATE_STATE_FAILED);
    // The installer reports its failure a moment before the task thread
    // records its result; the state reads failed throughout.
    EXPECT_TRUE(test_wait::WaitUntil([&] {
        EXPECT_EQ(UpdateServer_GetUpgradeState(handle), UPDATE_STATE_FAILED);
        return log_.Has("Upgrade failed.\n");
    }));
    EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);
    EXPECT_EQ(UpdateServer_GetUpgradeState(handle), -1);
}

TEST_F(UpdateServerTest, SecondUpgradeWhileOneIsOpenIsRefused) {
    fake_installers_Reset(0, true);
    const std::string file = File("fw.bin", "BUPF");
    const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
    ASSERT_TRUE(fake_installers_WaitHeld(kWaitMs));
    // The second upgrade is refused with -1 while the first is open; the installer is still called
    // only once.
    EXPECT_EQ(UpdateServer_Upgrade(0, file.c_str(), 1), -1);
    EXPECT_TRUE(log_.Has("error:update =1\n"));
    EXPECT_EQ(UpdateServer_GetUpgradeState(handle), UPDATE_STATE_UPDATING);
    fake_installers_Release();
    EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);
    EXPECT_EQ(fake_installers_Calls(), 1);
}

TEST_F(UpdateServerTest, RefusedUpgradesLeaveNothingOpen) {
    const std::string file = File("fw.bin", "BUPF");
    // longName has exactly UPDATE_SERVER_FILE_NAME_SIZE x's after the directory, so the path is
    // longer than the constant. nearLimit works out to dir_.size() + 1 + (SIZE - 2 - dir_.size() -
    // 4) + 4, which is SIZE - 1 characters.
    const std::string longName = dir_ + "/" + std::string(UPDATE_SERVER_FILE_NAME_SIZE, 'x');
    // Fits the record, but its board type file's path would not.
    const std::string nearLimit =
        dir_ + "/" + std::string(UPDATE_SERVER_FILE_NAME_SIZE - 2 - dir_.size() - 4, 'y') + "/f.b";
    struct {
        const char *what;
        std::string path;
        int isFile;
        const char *logged;
    } cases[] = {
        {"not a file", file, 0, "The API is stub stub stub ...\n"},
        {"missing", dir_ + "/missing.bin", 1, "open failed FileName = "},
        {"empty path", "", 1, nullptr},
        {"name over the record", longName, 1, "file name longer than 255 characters\n"},
        {"board type path over its buffer", nearLimit, 1, "board type file path longer than 259 characters\n"},
    };
    // Each case must return -1. A null logged value (the empty path) skips the log check.
    for (const auto &c : cases) {
        EXPECT_EQ(UpdateServer_Upgrade(0, c.path.c_str(), c.isFile), -1) << c.what;
        if (c.logged) {
            EXPECT_TRUE(log_.Has(c.logged)) << c.what;
        }
    }
    EXPECT_EQ(fake_installers_Calls(), 0);
    // openCount went back each time: a good file still opens.
    const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);
}

// A close with a wrong handle answers 0 and logs. It forgets the open upgrade, so the real handle
// then reads -1, but the task thread stays. A new upgrade is then refused because the task has
// begun, and the fixture destroys the thread afterwards.
TEST_F(UpdateServerTest, ClosingWithAWrongHandleKeepsTheTaskButForgetsTheOpenUpgrade) {
    fake_installers_Reset(0, true);
    const std::string file = File("fw.bin", "BUPF");
    const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
    ASSERT_TRUE(fake_installers_WaitHeld(kWaitMs));
    EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle - 1), 0);
    EXPECT_TRUE(log_.Has("Handle is not valid"));
    EXPECT_TRUE(updateServer_getUpdateItem()->taskExists);
    EXPECT_EQ(UpdateServer_GetUpgradeState(handle), -1);
    EXPECT_EQ(UpdateServer_Upgrade(0, file.c_str(), 1), -1);
    EXPECT_TRUE(log_.Has("The upgrade task HAS BEGUN.\n"));
}

// Hex digits between the first two '#' marks are parsed. "#12345#" gives 0x1234, so digits past
// the fourth are dropped. A space, a non-hex digit or a missing second mark makes the text
// unusable.
TEST(BoardTypeTest, TextBetweenTheFirstTwoMarks) {
    struct {
        const char *text;
        bool usable;
        int value;
    } cases[] = {
        {"#1A2b#", true, 0x1a2b}, {"##\n", true, 0},       {"#12345#", true, 0x1234},
        {"#7#\n", true, 7},       {"#12 4#", false, 0},    {"12ab", false, 0},
        {"#12ab", false, 0},      {"##", false, 0},        {"#1g#", false, 0},
    };
    for (const auto &c : cases) {
        int value = -5;
        const bool usable = update_board_type_Parse(c.text, static_cast<int>(std::strlen(c.text)), &value);
        EXPECT_EQ(usable, c.usable) << c.text;
        if (c.usable) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// A readable boardtype.txt beside the upgrade file overrides UpdateServer_SetBoardType. An
// unusable one, such as "#12 4#", falls back to the set value 0x4d2.
TEST_F(UpdateServerTest, BoardTypeFileBesideTheUpgradeFileWinsOverTheSetValue) {
    const std::string file = File("fw.bin", "BUPF");
    struct {
        const char *boardFile;  // null: none
        int expected;
    } cases[] = {{nullptr, 0x4d2}, {"#1A2b#\n", 0x1a2b}, {"#12 4#\n", 0x4d2}};
    for (const auto &c : cases) {
        // The previous case's board type file is removed, so each case sees only its own.
        std::remove((dir_ + "/boardtype.txt").c_str());
        if (c.boardFile) File("boardtype.txt", c.boardFile);
        UpdateServer_SetBoardType(0x4d2);
        const int handle = UpdateServer_Upgrade(0, file.c_str(), 1);
        ASSERT_GE(handle, 0);
        WaitForEnd(handle);
        EXPECT_EQ(UpdateServer_CloseUpgradeHandle(handle), 1);
        EXPECT_EQ(fake_installers_LastCall().boardType, c.expected) << (c.boardFile ? c.boardFile : "none");
    }
    // The set value is logged in hex without a prefix.
    EXPECT_TRUE(log_.Has("[Update]SetBoardType:4d2\n"));
}

}  // namespace
