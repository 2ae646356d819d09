/*
 * Tests the update main loop: which handler each stage maps to, whether a stage's outcome leads to
 * a reboot, and single calls of update_main_Step against a recorded device. The fixture clears the
 * shared job and resets the tick count, reboot wait, restart flags and custom settings around each
 * test, because the steps read and change these globals and one test's values would otherwise leak
 * into the next. The cases cover an idle loop that only counts ticks, a cancelled job, a stage
 * without a handler, a step that waits for the update lock, a failed check that reboots, and the
 * restart of stopped services.
 */
#include "core/main_loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/memory.h"
#include "common/thread.h"
#include "core/lock_holder.h"
#include "core/stages.h"
#include "core/update_info.h"
#include "device/device_recorder.h"
#include "identity/custom.h"
#include "identity/paths.h"
#include "identity/version.h"

namespace {

using Commands = std::vector<std::string>;

// Each stage that has work maps to its handler by address. Stages without work and values outside
// the table, such as 6 and -1, give null, and the step then leaves the job where it is.
TEST(MainLoopTable, HasHandlersForTheStagesThatHaveWork) {
    EXPECT_EQ(update_main_FindStage(UPDATE_STAGE_ACCEPTED), &updateNormalProc);
    EXPECT_EQ(update_main_FindStage(UPDATE_STAGE_TRANSFER), &updateTransProc);
    EXPECT_EQ(update_main_FindStage(UPDATE_STAGE_CHECK), &updateCheckProc);
    EXPECT_EQ(update_main_FindStage(UPDATE_STAGE_HANDOVER), &updateEraseProc);
    EXPECT_EQ(update_main_FindStage(UPDATE_STAGE_WRITING), &updateWriteProc);
    // The braces turn the enumerators into int so that the initializer list has a single element
    // type alongside the plain numbers.
    for (int stage : {int{UPDATE_STAGE_FETCHING}, int{UPDATE_STAGE_FINISHED}, 6, -1}) EXPECT_EQ(update_main_FindStage(stage), nullptr);
}

// Each row is (partial stage, progress, result). Stage 7 reboots as finished only at progress 100;
// at 99 nothing follows. A negative result at stages 0, 2 or 3 reboots as failed, but at stages 4
// and 5 it does not. A zero result before stage 7 never reboots.
TEST(MainLoopTable, RebootFollowsAFinishedJobOrAFailureBeforeTheHandOver) {
    struct Case {
        int partial, progress, result;
        UpdateAfterStage after;
    };
    const Case cases[] = {
        {7, 100, 0, UpdateAfterStage::RebootFinished}, {7, 99, 0, UpdateAfterStage::None},
        {0, 0, -1, UpdateAfterStage::RebootFailed},    {3, 40, -1, UpdateAfterStage::RebootFailed},
        {2, 20, -2, UpdateAfterStage::RebootFailed},   {4, 60, -1, UpdateAfterStage::None},
        {5, 80, -1, UpdateAfterStage::None},           {2, 20, 0, UpdateAfterStage::None},
    };
    for (const Case &c : cases) {
        // The trace prints the row as partial/progress/result, so a failing row can be told apart
        // from the others.
        SCOPED_TRACE(::testing::Message() << c.partial << "/" << c.progress << "/" << c.result);
        EXPECT_EQ(update_main_AfterStage(c.partial, c.progress, c.result), c.after);
    }
}

class MainLoopTest : public ::testing::Test {
protected:
    // The lock is created once for the whole suite. The steps take it, and so does
    // UpdateLockHolder.
    static void SetUpTestSuite() { Common_Lock_Create(update_info_Lock(), "Update_Lock"); }
    void SetUp() override {
        ::setenv("TIDE_SIM_ROOT", device_.root().c_str(), 1);  // the watchdog's event log
        // The job is the shared one from update_info_Get, not a local copy, so it must be cleared
        // here and freed in TearDown.
        job_ = update_info_Get();
        update_info_Clear(job_);
        nTickCount = 0;
        // The reboot wait goes back to its default because one test shortens it to 7.
        nRebootTime = UPDATE_DEFAULT_REBOOT_TIME;
    }
    void TearDown() override {
        // The job's strings are freed before the job is cleared, so that clearing does not drop
        // pointers that are still allocated.
        updateInfoFree(job_, 0);
        update_info_Clear(job_);
        nTickCount = 0;
        bstart = 0;
        bRestartRequested = 0;
        update_custom_Reset();
        ::unsetenv("TIDE_SIM_ROOT");
    }
    // Copies through Common_StrDup so that the string belongs to the job and updateInfoFree
    // releases it in TearDown.
    char *Copy(const std::string &text) { return Common_StrDup(text.c_str(), __func__, __LINE__); }

    DeviceRecorder device_;
    UpdateInfo *job_ = nullptr;
    UpdateVersionInfo *version_ = update_version_GetHandle();
};

// Without a job, a step only raises nTickCount, and only while it is below 240: 239 steps give
// 239, and five more stop at 240. No device command is issued.
TEST_F(MainLoopTest, IdleLoopOnlyCountsTicksUpTo240) {
    for (int i = 0; i < 239; ++i) update_main_Step(version_, job_);
    EXPECT_EQ(nTickCount.load(), 239);
    for (int i = 0; i < 5; ++i) update_main_Step(version_, job_);
    EXPECT_EQ(nTickCount.load(), 240);
    EXPECT_EQ(device_.commands, Commands{});
}

// One step on a cancelled local job at the check stage ends the job and keeps the cancel result.
// It removes both the partial update file and the job's local file, issues no command and counts
// exactly one tick.
TEST_F(MainLoopTest, CancelEndsTheJobWithoutReboot) {
    device_.Write("/dev/updatefile", "partial firmware");
    device_.Write("/tmp/local.bin", "local firmware");
    job_->nStatus = 1;
    job_->nTransMode = UPDATE_TRANS_LOCAL;
    job_->pszFilePath = Copy(device_.Path("/tmp/local.bin"));
    job_->nUpdateStatus.nPartial = UPDATE_STAGE_CHECK;
    job_->nUpdateStatus.nResult = UPDATE_RESULT_CANCEL;

    update_main_Step(version_, job_);
    EXPECT_EQ(job_->nStatus.load(), 0);
    EXPECT_EQ(job_->nUpdateStatus.nResult.load(), UPDATE_RESULT_CANCEL);
    EXPECT_FALSE(device_.Exists("/dev/updatefile"));
    EXPECT_FALSE(device_.Exists("/tmp/local.bin"));
    EXPECT_EQ(device_.commands, Commands{});
    EXPECT_EQ(nTickCount.load(), 1);
}

// The local path names a directory. Cancelling ends the job but must leave the directory standing.
TEST_F(MainLoopTest, CancelLeavesALocalPathThatIsNotAPlainFile) {
    job_->nStatus = 1;
    job_->nTransMode = UPDATE_TRANS_LOCAL;
    job_->pszFilePath = Copy(device_.Path("/usr/etc"));
    job_->nUpdateStatus.nResult = UPDATE_RESULT_CANCEL;
    update_main_Step(version_, job_);
    EXPECT_EQ(job_->nStatus.load(), 0);
    EXPECT_TRUE(device_.Exists("/usr/etc"));
}

// FETCHING has no handler, so the job stays active and nothing is run.
TEST_F(MainLoopTest, StageWithoutHandlerWaits) {
    job_->nStatus = 1;
    job_->nUpdateStatus.nPartial = UPDATE_STAGE_FETCHING;
    update_main_Step(version_, job_);
    EXPECT_EQ(job_->nStatus.load(), 1);
    EXPECT_EQ(device_.commands, Commands{});
}

// A TFTP job is used so that the cancel has no local file to handle. The step must block until the
// holder lets the lock go.
TEST_F(MainLoopTest, StepWaitsWhileAnotherThreadHoldsTheUpdateLock) {
    job_->nStatus = 1;
    job_->nTransMode = UPDATE_TRANS_TFTP;
    job_->nUpdateStatus.nResult = UPDATE_RESULT_CANCEL;
    UpdateLockHolder::ExpectWaits([this] {
        update_main_Step(version_, job_);
        // Checked on this thread as soon as the step returns.
        EXPECT_EQ(job_->nStatus.load(), 0);
    });
}

// The restore marker is written so that the reboot sequence has it to remove. The reboot wait is
// set to 7 so that the last sleep shows it was used rather than the default.
TEST_F(MainLoopTest, FailedCheckRebootsAfterTheRebootWait) {
    device_.Write("/tmp/updating_restore", "");
    nRebootTime = 7;
    job_->nStatus = 1;
    job_->nTransMode = UPDATE_TRANS_TFTP;
    job_->nUpdateStatus.nPartial = UPDATE_STAGE_CHECK;  // no file, no digest: the check fails
    update_main_Step(version_, job_);
    EXPECT_EQ(job_->nStatus.load(), 0);
    EXPECT_EQ(job_->nUpdateStatus.nResult.load(), UPDATE_RESULT_FAILED);
    // Only the last four commands are fixed. Whatever the failed check ran before them is not
    // checked.
    ASSERT_GE(device_.commands.size(), 4u);
    const Commands tail(device_.commands.end() - 4, device_.commands.end());
    EXPECT_EQ(tail, (Commands{"rm /tmp/updating", "rm /tmp/updating_restore", "sync", "reboot"}));
    ASSERT_FALSE(device_.sleeps.empty());
    EXPECT_EQ(device_.sleeps.back(), 7);
}

// True when the most recent recorded command is a reboot; an empty record gives false.
bool Rebooted(const Commands &commands) { return !commands.empty() && commands.back() == "reboot"; }

// A camera whose services were stopped and that has no job comes back by
// itself once the grace period of its custom settings has passed, at once
// on a restore request, and never while a job runs.
TEST_F(MainLoopTest, StoppedServicesWithoutAJobRestartAfterTheGraceOrOnRequest) {
    // The grace is written into the custom settings. The bound caps the polling loop, so a grace
    // that is never honoured fails the test instead of hanging it.
    constexpr int kGraceS = 5;
    constexpr int64_t kBoundMs = 60000;
    std::filesystem::create_directories(device_.Path("/root/res/custom"));
    device_.Write("/root/res/custom/update.json", "{\"RestartGraceSeconds\":" + std::to_string(kGraceS) + "}");

    // No job has run and bstart is 0, so this step must not reboot.
    update_main_Step(version_, job_);
    EXPECT_FALSE(Rebooted(device_.commands)) << "services that run are left alone";

    // A job that runs is never cut short, even when a restart was asked for.
    bstart = 1;
    bRestartRequested = 1;
    job_->nStatus = 1;
    job_->nUpdateStatus.nPartial = UPDATE_STAGE_FETCHING;
    // The job sits at a stage without a handler, so it stays running through this step.
    update_main_Step(version_, job_);
    EXPECT_FALSE(Rebooted(device_.commands));
    job_->nStatus = 0;  // the job ended without success
    update_main_Step(version_, job_);
    EXPECT_TRUE(Rebooted(device_.commands)) << "the request is honoured once the job has ended";
    EXPECT_EQ(device_.commands.front(), "rm /tmp/updating") << "as after a failed fetch";

    // Without a request: the grace period from the settings, here shortened.
    device_.commands.clear();
    bRestartRequested = 0;
    // The settings are loaded from the device root and the root is then reset to empty, so that
    // later code goes back to its default paths.
    update_paths_SetRoot(device_.root().c_str());
    ASSERT_EQ(update_load_custom(), 0);
    update_paths_SetRoot("");
    ASSERT_EQ(update_custom_GetRestartGrace(), kGraceS);
    const int64_t start = Common_GetSystemCount64();
    // Steps every 100 ms until a reboot is recorded or the bound is reached.
    while (!Rebooted(device_.commands) && Common_GetSystemCount64() - start < kBoundMs) {
        update_main_Step(version_, job_);
        ::usleep(100 * 1000);
    }
    EXPECT_TRUE(Rebooted(device_.commands));
    // The reboot may come up to one second early: with a grace of 5 s, any elapsed time of at
    // least 4000 ms passes.
    EXPECT_GE(Common_GetSystemCount64() - start, kGraceS * 1000 - 1000);
}

}  // namespace
