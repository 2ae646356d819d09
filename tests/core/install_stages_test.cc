// The job's install stages (4: hand-over, 5: following the task) and its
// ends, driven by the main loop against the real task server with the
// test installers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/discovery.h"
#include "api/resource.h"
#include "common/md5.h"
#include "common/memory.h"
#include "common/thread.h"
#include "common/wait_until.h"
#include "common/watchdog.h"
#include "core/local_file.h"
#include "core/main_loop.h"
#include "core/stages.h"
#include "core/update_info.h"
#include "core/upgrade_task.h"
#include "device/device_recorder.h"
#include "identity/version.h"
#include "json/json.h"
#include "upgrade/fake_installers.h"
#include "upgrade/update_server.h"

namespace {

using Commands = std::vector<std::string>;
// Used below both as a millisecond limit and as a count of 1 ms polling steps.
constexpr int kWaitMs = test_wait::kGenerousMs;
constexpr const char *kImage = "BRPU firmware";

class InstallStagesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The shared job lock is made once per suite, and only if it is still null, because
        // Common_Lock_Create refuses a handle that is already set.
        if (!*update_info_Lock()) Common_Lock_Create(update_info_Lock(), "Update_Lock");
    }
    void SetUp() override {
        ::setenv("TIDE_SIM_ROOT", device_.root().c_str(), 1);
        device_.Write("/factory.ini", "");  // a camera without signing keys
        std::filesystem::create_directories(device_.Path("/update"));
        fake_installers_Reset();
        // job_ is the shared job record, so it is cleared to drop state left by an earlier test.
        job_ = update_info_Get();
        update_info_Clear(job_);
        Common_Lock_Create(&version_.lock, "version");
    }
    void TearDown() override {
        // Releasing the installers first keeps updateInfoFree, which waits for the installer, from
        // blocking on one still held.
        fake_installers_Release();
        updateInfoFree(job_, 0);
        update_info_Clear(job_);
        if (version_.SerialNumber) Common_Free(version_.SerialNumber, __func__, __LINE__);
        Common_Lock_Destroy(&version_.lock);
        ::unsetenv("TIDE_SIM_ROOT");
    }

    // A job whose digest has just matched: the next step hands it over.
    void VerifiedJob(int mode, const std::string &localPath = "") {
        // nStatus 1 marks the job as running. For a local job the path is copied; any other mode
        // reads the fetched image at UPDATE_FILE_PATH.
        job_->nStatus = 1;
        job_->nTransMode = mode;
        if (mode == UPDATE_TRANS_LOCAL) {
            job_->pszFilePath = Common_StrDup(localPath.c_str(), __func__, __LINE__);
        } else {
            device_.Write(UPDATE_FILE_PATH, kImage);
        }
        job_->nUpdateStatus.nPartial = UPDATE_STAGE_HANDOVER;
    }
    void Step() { update_main_Step(&version_, job_); }
    // The job's path asked with method, as a request thread asks it.
    int AskJob(const char *method) {
        // Builds the request a request thread would send for the job's path and returns only the
        // handler's code; the reply is discarded.
        const std::string text = std::string(R"({"Header":{"Uri":"/Update/Updating/1","Method":")") + method + "\"}}";
        CommonJson *request = Common_Json_Parse(text.c_str(), nullptr, nullptr);
        CommonJson *reply = nullptr;
        const int code = updateUpdatingProc("", request, &reply);
        Common_Json_Delete(reply);
        Common_Json_Delete(request);
        return code;
    }
    // The simulated watchdog's requests, one a line.
    std::vector<std::string> WatchdogLog() const {
        std::vector<std::string> lines;
        std::ifstream in(device_.Path("/watchdog.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool Rebooted() const {
        // A reboot shows up as a "reboot" entry in the recorder's commands.
        for (const std::string &c : device_.commands)
            if (c == "reboot") return true;
        return false;
    }

    DeviceRecorder device_;
    UpdateInfo *job_ = nullptr;
    UpdateVersionInfo version_{};
};

TEST_F(InstallStagesTest, BoardTypeComesFromTheSerialNumbersFirstFourCharacters) {
    struct {
        const char *serial;  // null: none
        int boardType;
    } cases[] = {{"1A2B00C0FFEE", 0x1a2b}, {"00ff", 0xff}, {"12", 0x12},   {"12G4567", 0x12},
                 {"0x1f99", 0x1f},         {"ZZ12", 0},    {"", 0},       {nullptr, 0},
                 {" 12A9", 0x12a},         {"-1", -1}};
    // The board type is read from the first four characters as hex: "1A2B00C0FFEE" gives 0x1a2b,
    // "12G4567" stops at G and gives 0x12, "0x1f99" gives 0x1f, " 12A9" gives 0x12a, and "ZZ12"
    // gives 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial ? c.serial : "none");
        if (version_.SerialNumber) Common_Free(version_.SerialNumber, __func__, __LINE__);
        version_.SerialNumber = c.serial ? Common_StrDup(c.serial, __func__, __LINE__) : nullptr;
        update_info_Clear(job_);
        VerifiedJob(UPDATE_TRANS_TFTP);
        Step();
        // One step hands the file over: the stage moves to writing and the task has a handle.
        ASSERT_EQ(job_->nUpdateStatus.nPartial.load(), UPDATE_STAGE_WRITING);
        ASSERT_GE(job_->lUpgradeHandle.load(), 0);
        updateInfoFree(job_, 0);  // closing waits for the installer
        EXPECT_EQ(fake_installers_LastCall().boardType, c.boardType);
        // A fetched job passes the installer the real path of UPDATE_FILE_PATH.
        EXPECT_EQ(fake_installers_LastCall().fileName, device_.Path(UPDATE_FILE_PATH));
    }
}

TEST_F(InstallStagesTest, SlowInstallRunsToTheEndAndTheCameraReboots) {
    const std::string local = device_.Path("/update/fw.bin");
    device_.Write("/update/fw.bin", kImage);
    // A leftover UPDATE_FILE_PATH from an earlier job, which the finished job must remove as well.
    device_.Write(UPDATE_FILE_PATH, "left by an earlier job");
    // The second argument keeps the installer inside its call until fake_installers_Release.
    fake_installers_Reset(0, true);
    VerifiedJob(UPDATE_TRANS_LOCAL, local);
    Step();
    EXPECT_EQ(job_->nUpdateStatus.nPartial.load(), UPDATE_STAGE_WRITING);
    // Waits until the installer is actually inside its call before the status is changed.
    ASSERT_TRUE(fake_installers_WaitHeld(kWaitMs));
    EXPECT_EQ(fake_installers_LastCall().fileName, local);

    fake_installers_SetStatus(UPDATE_TASK_WORKING, 40);
    // While the task reports working at 40, steps keep the job running at the writing stage.
    for (int i = 0; i < 3; ++i) Step();
    EXPECT_EQ(job_->nUpdateStatus.nPartial.load(), UPDATE_STAGE_WRITING);
    EXPECT_EQ(job_->nStatus.load(), 1);
    int partial = 0, progress = 0, result = 0;
    ASSERT_EQ(GetUpdateUpdatingStatus(&partial, &progress, &result), 0);
    EXPECT_EQ(partial, UPDATE_STAGE_WRITING);
    EXPECT_EQ(progress, 40) << "discovery and the progress page see the task's progress";
    EXPECT_EQ(job_->nUpdateStatus.nPartProgress.load(), 40);
    EXPECT_FALSE(Rebooted());

    fake_installers_Release();
    // Steps until the job ends. The end reports 100 for both progress values, closes the task and
    // reboots.
    test_wait::WaitUntil([this] {
        Step();
        return job_->nStatus.load() == 0;
    });
    EXPECT_EQ(job_->nStatus.load(), 0);
    EXPECT_EQ(job_->nUpdateStatus.nPartial.load(), UPDATE_STAGE_FINISHED);
    EXPECT_EQ(job_->nUpdateStatus.nProgress.load(), 100);
    EXPECT_EQ(job_->nUpdateStatus.nPartProgress.load(), 100);
    EXPECT_EQ(job_->nUpdateStatus.nResult.load(), UPDATE_RESULT_OK);
    EXPECT_EQ(job_->lUpgradeHandle.load(), -1);
    // Asking for task 0's state after the job gives -1.
    EXPECT_EQ(UpdateServer_GetUpgradeState(0), -1) << "the task is closed";
    EXPECT_FALSE(device_.Exists("/update/fw.bin"));
    EXPECT_FALSE(device_.Exists(UPDATE_FILE_PATH));
    EXPECT_TRUE(Rebooted());
}

TEST_F(InstallStagesTest, FailuresEndTheJobWithoutRebootAndKeepWhatTheRulesKeep) {
    struct {
        const char *name;
        int mode;
        bool fileThere;  // the file to hand over exists
        int installResult;
        int endStage;
        bool updateFileKept;
        bool localKept;
        const char *reason;
        const char *reasonText;
    } cases[] = {
        {"installer fails, fetched file", UPDATE_TRANS_TFTP, true, -1, UPDATE_STAGE_WRITING, true, true,
         UPDATE_REASON_FLASH, kFakeInstallerReason},
        {"installer fails, local file", UPDATE_TRANS_LOCAL, true, -1, UPDATE_STAGE_WRITING, true, true,
         UPDATE_REASON_FLASH, kFakeInstallerReason},
        {"fetched file gone", UPDATE_TRANS_FTP, false, 0, UPDATE_STAGE_HANDOVER, false, true, UPDATE_REASON_TASK,
         "the upgrade task did not take the file"},
        {"local file gone", UPDATE_TRANS_LOCAL, false, 0, UPDATE_STAGE_HANDOVER, false, false, UPDATE_REASON_TASK,
         "the upgrade task did not take the file"},
        {"no transfer mode", UPDATE_TRANS_NONE, true, 0, UPDATE_STAGE_HANDOVER, false, true, UPDATE_REASON_TASK,
         "the upgrade task did not take the file"},
    };
    const std::string local = device_.Path("/tmp/fw.bin");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        device_.commands.clear();
        update_info_Clear(job_);
        // Each case resets the installer result and restores both files, so one case leaves
        // nothing for the next.
        fake_installers_Reset(c.installResult);
        std::filesystem::remove(local);
        device_.Write(UPDATE_FILE_PATH, kImage);
        if (c.mode == UPDATE_TRANS_LOCAL && c.fileThere) device_.Write("/tmp/fw.bin", kImage);
        VerifiedJob(c.mode, local);
        // Removes the fetched file for the case where the hand-over has nothing to take.
        if (!c.fileThere && c.mode != UPDATE_TRANS_LOCAL) std::filesystem::remove(device_.Path(UPDATE_FILE_PATH));
        test_wait::WaitUntil([this] {
            Step();
            return job_->nStatus.load() == 0;
        });
        EXPECT_EQ(job_->nStatus.load(), 0);
        EXPECT_EQ(job_->nUpdateStatus.nResult.load(), UPDATE_RESULT_FAILED);
        // An installer that fails ends the job at the writing stage and keeps both files; a
        // hand-over the task refuses ends it at the hand-over stage.
        EXPECT_EQ(job_->nUpdateStatus.nPartial.load(), c.endStage);
        EXPECT_STREQ(job_->pszReason, c.reason);
        EXPECT_STREQ(job_->szReason, c.reasonText);
        EXPECT_EQ(job_->lUpgradeHandle.load(), -1);
        EXPECT_EQ(device_.Exists(UPDATE_FILE_PATH), c.updateFileKept);
        if (c.mode == UPDATE_TRANS_LOCAL && c.fileThere) {
            EXPECT_EQ(device_.Exists("/tmp/fw.bin"), c.localKept);
        }
        EXPECT_FALSE(Rebooted());
    }
}

// A cancel while the installer writes flash neither stops it nor waits
// for it inside a step: the loop goes on feeding the watchdog, which an
// install may outlast many times, and answers status requests. Nothing
// starts the watchdog under the installer, which may have stopped it for
// the part it writes. Once the installer has ended, the job ends as
// cancelled, its file removed, without a reboot.
TEST_F(InstallStagesTest, CancelWhileWritingFeedsTheWatchdogUntilTheInstallerHasEnded) {
    constexpr int kStepsWhileWriting = 3;
    struct {
        int mode;
        const char *file;  // device path of the file the task installs
    } cases[] = {{UPDATE_TRANS_TFTP, UPDATE_FILE_PATH}, {UPDATE_TRANS_LOCAL, "/tmp/fw.bin"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        update_info_Clear(job_);
        device_.Write(c.file, kImage);
        fake_installers_Reset(0, true);
        VerifiedJob(c.mode, device_.Path(c.file));
        Step();
        ASSERT_TRUE(fake_installers_WaitHeld(kWaitMs));
        Wtdg_Stop();  // as the raw image installer does for each part
        // Removes the log so that only the requests made during the steps below are compared.
        std::filesystem::remove(device_.Path("/watchdog.log"));

        // The cancel request answers -103, and the job keeps running, as nStatus shows below.
        EXPECT_EQ(AskJob("delete"), -103);
        for (int i = 0; i < kStepsWhileWriting; ++i) {
            std::atomic<bool> returned{false};
            // Each step runs on its own thread, so a step that blocks on the installer shows up as
            // a failed wait instead of a hung test.
            std::thread loop([&] {
                Step();
                returned = true;
            });
            EXPECT_TRUE(test_wait::WaitUntil([&] { return returned.load(); })) << "the step waits for the installer";
            // Releases the installer so that a blocked step can return and be joined.
            if (!returned) fake_installers_Release();
            loop.join();
        }
        EXPECT_EQ(job_->nStatus.load(), 1);
        EXPECT_EQ(AskJob("get"), 0);
        // Each step leaves exactly one "timeout 60" request and none of them is "enable".
        EXPECT_EQ(WatchdogLog(), std::vector<std::string>(kStepsWhileWriting, "timeout 60"));
        // The file stays while the installer still runs.
        EXPECT_TRUE(device_.Exists(c.file));

        fake_installers_Release();
        test_wait::WaitUntil([this] {
            Step();
            return job_->nStatus.load() == 0;
        });
        EXPECT_EQ(job_->nStatus.load(), 0);
        EXPECT_EQ(job_->nUpdateStatus.nResult.load(), UPDATE_RESULT_CANCEL);
        EXPECT_STREQ(job_->pszReason, UPDATE_REASON_CANCELLED);
        EXPECT_EQ(job_->lUpgradeHandle.load(), -1);
        // The cancel did not start the installer a second time.
        EXPECT_EQ(fake_installers_Calls(), 1);
        EXPECT_FALSE(device_.Exists(c.file));
        EXPECT_FALSE(Rebooted());
        ASSERT_FALSE(WatchdogLog().empty());
        EXPECT_EQ(WatchdogLog().back(), "enable") << "the job's end starts the watchdog again";
    }
}

// The digest, the signature check and the installer read the one file
// that was held before the digest: an uploader who rewrites the file
// under its name after the check changes another file, not what is
// installed. The board type file beside the upload still counts, and a
// job that fails puts its file back under its name.
TEST_F(InstallStagesTest, ALocalFileRewrittenAfterItsDigestInstallsTheCheckedBytes) {
    const std::string checked = "BRPU checked image", local = device_.Path("/tmp/fw.bin");
    char md5[33] = {};
    unsigned char digest[16];
    // Fills the 16-byte digest and its hex text; the text needs 32 characters and a NUL, hence 33
    // bytes.
    ASSERT_EQ(Common_Md5_Simply(checked.data(), static_cast<int>(checked.size()), digest, md5), 0);
    // The board type file next to the upload gives the 0x1a2b checked below.
    device_.Write("/tmp/boardtype.txt", "#1a2b#");
    // Runs once with an installer that succeeds and once with one that fails.
    for (const int installResult : {0, -1}) {
        SCOPED_TRACE(installResult);
        update_info_Clear(job_);
        fake_installers_Reset(installResult);
        device_.Write("/tmp/fw.bin", checked);
        ::chmod(local.c_str(), 0644);
        job_->nStatus = 1;
        job_->nTransMode = UPDATE_TRANS_LOCAL;
        job_->pszFilePath = Common_StrDup(local.c_str(), __func__, __LINE__);
        job_->nMd5sum = Common_StrDup(md5, __func__, __LINE__);
        // Starting at the check stage makes the next step run the digest.
        job_->nUpdateStatus.nPartial = UPDATE_STAGE_CHECK;
        Step();
        ASSERT_EQ(job_->nUpdateStatus.nPartial.load(), UPDATE_STAGE_HANDOVER);
        // The upload is rewritten only in the succeeding round, after the digest and before the
        // installer runs.
        if (installResult == 0) device_.Write("/tmp/fw.bin", "BRPU rewritten");

        // Steps at most kWaitMs times, with a 1 ms pause while the job still runs.
        for (int i = 0; i < kWaitMs && job_->nStatus.load() != 0; ++i) {
            Step();
            if (job_->nStatus.load() != 0) usleep(1000);
        }
        EXPECT_EQ(job_->nUpdateStatus.nResult.load(), installResult);
        // The installer saw the checked bytes, not the rewritten ones.
        EXPECT_EQ(fake_installers_LastCall().head, checked.substr(0, 8));
        // It was given another path: the file held before the digest.
        EXPECT_NE(fake_installers_LastCall().fileName, local);
        EXPECT_EQ(fake_installers_LastCall().boardType, 0x1a2b);
        std::ifstream in(local, std::ios::binary);
        const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(now, installResult == 0 ? "BRPU rewritten" : checked)
            << "the finished job removed its own file, not the new upload; the failed one put it back";
        for (const auto &e : std::filesystem::directory_iterator(device_.Path("/tmp"))) {
            // rfind with position 0 tests for the prefix, so no file named .tideUpdate-... may be
            // left in /tmp.
            EXPECT_EQ(e.path().filename().string().rfind(".tideUpdate-", 0), std::string::npos) << e.path();
        }
    }
}

// Whatever path a local job names, ending it deletes only a plain file
// inside an upload directory.
TEST_F(InstallStagesTest, EndingALocalJobDeletesOnlyAPlainFileInAnUploadDirectory) {
    device_.Write("/usr/etc/Core.json", "{}");
    device_.Write("/tmp/fw.bin", kImage);
    device_.Write("/update/fw.bin", kImage);
    std::filesystem::create_directories(device_.Path("/tmp/dir"));
    // /tmp/link points at the configuration file, so following it would delete a file outside
    // /tmp.
    std::filesystem::create_symlink(device_.Path("/usr/etc/Core.json"), device_.Path("/tmp/link"));
    struct {
        const char *path;  // device path
        const char *kept;  // what must survive (device path), or null
        const char *gone;  // what must be deleted, or null
    } cases[] = {
        {"/usr/etc/Core.json", "/usr/etc/Core.json", nullptr},
        {"/tmp/../usr/etc/Core.json", "/usr/etc/Core.json", nullptr},
        {"/tmp/link", "/usr/etc/Core.json", nullptr},
        {"/tmp/dir", "/tmp/dir", nullptr},
        {"/tmp", "/tmp", nullptr},
        {"/tmp/fw.bin", nullptr, "/tmp/fw.bin"},
        {"/update/./fw.bin", nullptr, "/update/fw.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Cancelled at the digest check, the path taken by a DELETE just after Start.
        update_info_Clear(job_);
        job_->nStatus = 1;
        job_->nTransMode = UPDATE_TRANS_LOCAL;
        job_->pszFilePath = Common_StrDup(device_.Path(c.path).c_str(), __func__, __LINE__);
        job_->nUpdateStatus.nPartial = UPDATE_STAGE_CHECK;
        // A job cancelled at the check stage ends in a single step.
        job_->nUpdateStatus.nResult = UPDATE_RESULT_CANCEL;
        // Only the two plain files inside /tmp and /update are allowed, whatever form the path
        // takes.
        EXPECT_EQ(update_local_file_Allowed(job_->pszFilePath), c.gone != nullptr);
        Step();
        EXPECT_EQ(job_->nStatus.load(), 0);
        if (c.kept) {
            EXPECT_TRUE(device_.Exists(c.kept));
        }
        if (c.gone) {
            EXPECT_FALSE(device_.Exists(c.gone));
        }
    }
    // And a failed digest check takes nothing outside either.
    update_info_Clear(job_);
    job_->nStatus = 1;
    job_->nTransMode = UPDATE_TRANS_LOCAL;
    job_->pszFilePath = Common_StrDup(device_.Path("/usr/etc/Core.json").c_str(), __func__, __LINE__);
    job_->nMd5sum = Common_StrDup("00000000000000000000000000000000", __func__, __LINE__);
    job_->nUpdateStatus.nPartial = UPDATE_STAGE_CHECK;
    // The check is called directly with a digest the file does not match: the job fails and the
    // file outside the upload directories stays.
    updateCheckProc(&version_, job_);
    EXPECT_EQ(job_->nUpdateStatus.nResult.load(), UPDATE_RESULT_FAILED);
    EXPECT_TRUE(device_.Exists("/usr/etc/Core.json"));
}

}  // namespace
