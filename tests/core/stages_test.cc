/*
 * Tests the stage handlers: updateNormalProc starts or skips the fetch, updateTransProc tracks the
 * transfer's progress and stalls, and updateCheckProc compares the digest and holds a local file.
 * Fake tftp and ftpget scripts are put first on PATH, and environment variables tell them where to
 * record their arguments and process id, what to copy and when to pause. HoldTool,
 * WaitForFirstHalf, ReleaseTool and FinishTransfer fix the size of the file at each
 * updateTransProc call, since that call counts checks without growth. The fixture's job is freed
 * in the destructor with its own result, and PATH is restored.
 */
#include "core/stages.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/memory.h"
#include "common/wait_until.h"
#include "core/fetch.h"
#include "core/update_info.h"
#include "device/device_recorder.h"

namespace {

using Args = std::vector<std::string>;

// Stand-ins for the device's fetch tools: each records its arguments, one
// per line, and then its process id (renamed into place, so a reader sees
// the whole number or no file), then copies $FAKE_SOURCE to the local path
// it was given (failing like a server without the file when there is
// none). With $FAKE_HOLD set, it writes the first half and waits until the
// file $FAKE_HOLD exists before it writes the rest, so a test decides when
// the transfer may go on.
constexpr const char *kFakeTool = R"sh(#!/bin/sh
: > "$FAKE_ARGS"
for a in "$@"; do printf '%s\n' "$a" >> "$FAKE_ARGS"; done
echo $$ > "$FAKE_PID.new" && mv "$FAKE_PID.new" "$FAKE_PID"
if [ "$(basename "$0")" = tftp ]; then
  while [ $# -gt 0 ]; do [ "$1" = -l ] && local="$2"; shift; done
else
  eval local=\${$(($# - 1))}
fi
[ -f "$FAKE_SOURCE" ] || exit 1
size=$(wc -c < "$FAKE_SOURCE")
half=$((size / 2))
head -c $half "$FAKE_SOURCE" > "$local"
if [ -n "$FAKE_HOLD" ]; then
  while [ ! -e "$FAKE_HOLD" ]; do sleep 0.05; done
fi
tail -c +$((half + 1)) "$FAKE_SOURCE" >> "$local"
exit 0
)sh";

// MD5 of "firmware\n".
constexpr const char *kPayload = "firmware\n";
// Written in lower case; one test passes it in upper case.
constexpr const char *kPayloadMd5 = "8f669f515cc39f1e5ffeb442adf07d08";
// The payload has 9 bytes, and the script writes size / 2 = 4 of them before it pauses.
// WaitForFirstHalf waits for this many.
constexpr int64_t kPayloadHalf = 4;

class StagesTest : public ::testing::Test {
protected:
    // The same script is installed under both tool names and made executable. Its directory then
    // goes in front of PATH so that the fetch finds these first.
    StagesTest() {
        bin_ = device.Path("/fakebin");
        std::filesystem::create_directories(bin_);
        for (const char *tool : {"tftp", "ftpget"}) {
            std::string path = bin_ + "/" + tool;
            std::ofstream(path) << kFakeTool;
            ::chmod(path.c_str(), 0755);
        }
        // getenv may return null, in which case an empty PATH is saved.
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin_ + ":" + savedPath_).c_str(), 1);
        ::setenv("FAKE_ARGS", device.Path("/args").c_str(), 1);
        ::setenv("FAKE_PID", device.Path("/pid").c_str(), 1);
        ::setenv("FAKE_SOURCE", device.Path("/server-file").c_str(), 1);
        ::unsetenv("FAKE_HOLD");
        update_info_Clear(&job);
        job.nStatus = 1;
    }
    ~StagesTest() override {
        // As EndingTheJobStopsARunningFetch checks, freeing the job also ends a fetch tool a test
        // left held.
        updateInfoFree(&job, job.nUpdateStatus.nResult);
        ::setenv("PATH", savedPath_.c_str(), 1);
    }

    // Duplicated with TIDE_STRDUP so that updateInfoFree can release it.
    static char *Text(const char *text) { return TIDE_STRDUP(text); }
    // The announced size is 9, the length of the payload.
    void FetchJob(int mode, const char *md5 = kPayloadMd5) {
        job.nTransMode = mode;
        job.pszFilePath = Text("fw/image.bin");
        job.pszServer = Text("198.51.100.2");
        job.nMd5sum = Text(md5);
        job.nFileSize = static_cast<int32_t>(std::strlen(kPayload));
    }
    // One argument per line, so an argument holding spaces or ';' stays a single entry.
    Args ToolArgs() const {
        Args args;
        std::ifstream in(device.Path("/args"));
        for (std::string line; std::getline(in, line);) args.push_back(line);
        return args;
    }
    // Gives 0 when the pid file is missing or unreadable.
    pid_t ToolPid() const {
        pid_t pid = 0;
        std::ifstream(device.Path("/pid")) >> pid;
        return pid;
    }
    // Polls cond until it holds, for as long as a loaded machine may
    // need to get the fake tool to a point; returns whether it held.
    template <typename Cond>
    static bool WaitFor(Cond cond) {
        // Polls every 10 ms for at most test_wait::kGenerous.
        return test_wait::WaitUntil(cond, test_wait::kGenerous, std::chrono::milliseconds(10));
    }
    // The pid file appears once the arguments are all written.
    void WaitForToolArgs() const {
        // A failed ASSERT here returns from this helper only, so the calling test runs on and
        // fails on its own checks.
        ASSERT_TRUE(WaitFor([this] { return std::filesystem::exists(device.Path("/pid")); }));
    }
    // Holds the tool after the first half of the file (see kFakeTool).
    void HoldTool() const {
        // A release file left by an earlier step is removed first; if it stayed, the tool would
        // not pause.
        std::filesystem::remove(device.Path("/release"));
        ::setenv("FAKE_HOLD", device.Path("/release").c_str(), 1);
    }
    void ReleaseTool() const { device.Write("/release", ""); }
    void WaitForFirstHalf() const {
        ASSERT_TRUE(WaitFor([this] {
            std::error_code ec;
            // The error_code overload does not throw while the file is still missing. On error
            // file_size returns the largest uintmax_t, which would pass the size test, so !ec is
            // needed as well.
            return std::filesystem::file_size(device.Path(UPDATE_FILE_PATH), ec) >= kPayloadHalf && !ec;
        }));
    }
    // Waits for the fetch tool to end, then runs the transfer check. The
    // check counts its calls as time; calling it while a slow machine
    // has yet to run the tool would count a stall that is not there.
    void FinishTransfer() {
        ASSERT_TRUE(WaitFor([] { return !update_fetch_Running(); }));
        updateTransProc(nullptr, &job);
    }
    // Creates the update file at exactly size bytes, padded with zeros, without running a tool.
    void MakeUpdateFile(int64_t size) const {
        std::ofstream(device.Path(UPDATE_FILE_PATH));
        std::filesystem::resize_file(device.Path(UPDATE_FILE_PATH), static_cast<uintmax_t>(size));
    }

    DeviceRecorder device;
    UpdateInfo job{};
    std::string bin_;
    std::string savedPath_;
};

// The path holds a space, a ';' and $(...), and each must reach the tool as one unexpanded
// argument. TFTP gets -g -l local -r path server, plus the port when it is nonzero. FTP gets -u
// and -p only when both user and password are non-empty, and -P only for a nonzero port.
TEST_F(StagesTest, FetchToolsGetEachValueAsOneArgument) {
    struct Case {
        int mode;
        const char *user;
        const char *password;
        int port;
        Args expected;
    };
    const std::string local = device.Path(UPDATE_FILE_PATH);
    const char *path = "fw/a b;$(reboot).bin";
    const Case cases[] = {
        {UPDATE_TRANS_TFTP, nullptr, nullptr, 0, {"-g", "-l", local, "-r", path, "198.51.100.2"}},
        {UPDATE_TRANS_TFTP, nullptr, nullptr, 6969, {"-g", "-l", local, "-r", path, "198.51.100.2", "6969"}},
        {UPDATE_TRANS_FTP, "cam", "p w;d", 0, {"-u", "cam", "-p", "p w;d", "198.51.100.2", local, path}},
        {UPDATE_TRANS_FTP, "cam", "", 2121, {"-P", "2121", "198.51.100.2", local, path}},
        {UPDATE_TRANS_FTP, nullptr, "secret", 0, {"198.51.100.2", local, path}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.size());
        // The pid file is removed so that WaitForToolArgs waits for this row's tool and not the
        // last one's.
        std::filesystem::remove(device.Path("/pid"));
        update_info_Clear(&job);
        job.nStatus = 1;
        job.nTransMode = c.mode;
        job.pszFilePath = Text(path);
        job.pszServer = Text("198.51.100.2");
        job.pszUserName = c.user ? Text(c.user) : nullptr;
        job.pszPassword = c.password ? Text(c.password) : nullptr;
        job.nPort = c.port;
        updateNormalProc(nullptr, &job);
        EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_TRANSFER);
        WaitForToolArgs();
        EXPECT_EQ(ToolArgs(), c.expected);
        // Freeing ends this row's tool before the next row starts.
        updateInfoFree(&job, 0);
    }
}

TEST_F(StagesTest, PasswordIsMaskedInTheLoggedCommandLine) {
    CommonLog *log = nullptr;
    // A debug-level default log makes the stage print the command line to stdout, where it is
    // captured.
    ASSERT_EQ(Common_Log_Create(&log, "stages_test", COMMON_LOG_DEBUG), 0);
    Common_Log_SetDefaultHandle(log);
    FetchJob(UPDATE_TRANS_FTP);
    job.pszUserName = Text("cam");
    job.pszPassword = Text("Pass-Word-1");
    ::testing::internal::CaptureStdout();
    updateNormalProc(nullptr, &job);
    const std::string out = ::testing::internal::GetCapturedStdout();
    Common_Log_SetDefaultHandle(nullptr);  // releases ours
    // The password is replaced by six asterisks and must not appear anywhere in the output.
    EXPECT_NE(out.find("ftpget -u cam -p ****** 198.51.100.2"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pass-Word-1"), std::string::npos);
}

// The stale file has to be replaced by the fetched bytes, and the digest given in upper case must
// still match.
TEST_F(StagesTest, FetchedFileWithMatchingDigestReachesHandOver) {
    device.Write("/server-file", kPayload);
    device.Write(UPDATE_FILE_PATH, "stale file of an earlier job");
    FetchJob(UPDATE_TRANS_TFTP, "8F669F515CC39F1E5FFEB442ADF07D08");
    updateNormalProc(nullptr, &job);
    EXPECT_EQ(bstart, 1) << "services are stopped for every job";
    FinishTransfer();
    ASSERT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_CHECK);
    EXPECT_EQ(job.nUpdateStatus.nPartProgress, 100);
    EXPECT_EQ(job.nUpdateStatus.nProgress, 0);
    updateCheckProc(nullptr, &job);
    EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_HANDOVER) << "digest compared without regard to case";
    EXPECT_EQ(job.nStatus, 1);
}

// Rows of announced size, present bytes and the expected overall and part progress. Part progress
// is present * 100 / announced, so 2000000000 of 2147483647 gives 93; that product does not fit in
// 32 bits. The rows show overall progress as half the part progress, rounded down: 50 gives 25, 75
// gives 37 and 1 gives 0.
TEST_F(StagesTest, TransferProgressNeverOverflows) {
    struct Case {
        int32_t announced;
        int64_t present;
        int progress;
        int partProgress;
    };
    const Case cases[] = {
        {30000000, 15000000, 25, 50},
        {40000000, 30000000, 37, 75},
        {2147483647, 2000000000, 46, 93},
        {100, 1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.announced);
        update_info_Clear(&job);
        job.nStatus = 1;
        job.nTransMode = UPDATE_TRANS_FTP;
        job.nFileSize = c.announced;
        job.nUpdateStatus.nPartial = UPDATE_STAGE_TRANSFER;
        MakeUpdateFile(c.present);
        updateTransProc(nullptr, &job);
        EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_TRANSFER);
        EXPECT_EQ(job.nUpdateStatus.nProgress, c.progress);
        EXPECT_EQ(job.nUpdateStatus.nPartProgress, c.partProgress);
        // nLastSize keeps the size seen, which later checks compare against to spot growth.
        EXPECT_EQ(job.nUpdateStatus.nLastSize, c.present);
    }
}

TEST_F(StagesTest, FinishedFetchOfAnySizeGoesToTheDigestCheck) {
    // Complete, longer than announced, or no size announced (0 or, from a
    // number that did not fit, negative): the digest decides.
    const std::pair<int32_t, int64_t> cases[] = {{4096, 4096}, {4096, 5000}, {0, 5000}, {-1294967296, 3000}};
    for (const auto &[announced, present] : cases) {
        SCOPED_TRACE(announced);
        update_info_Clear(&job);
        job.nStatus = 1;
        job.nTransMode = UPDATE_TRANS_TFTP;
        job.nFileSize = announced;
        job.nUpdateStatus.nPartial = UPDATE_STAGE_TRANSFER;
        MakeUpdateFile(present);
        updateTransProc(nullptr, &job);
        EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_CHECK);
        EXPECT_EQ(job.nUpdateStatus.nPartProgress, 100);
        EXPECT_EQ(job.nUpdateStatus.nProgress, 0);
    }
}

// The tool fails at once. Each of the first 30 checks without a file adds one to nFailCnt, and the
// 31st ends the job as failed. The job keeps its stage and loses its server string.
TEST_F(StagesTest, MissingFileEndsTheJobOnTheThirtyFirstCheck) {
    FetchJob(UPDATE_TRANS_TFTP);
    job.nFileSize = 100;
    updateNormalProc(nullptr, &job);  // the server has no such file
    for (int i = 0; i < 30; ++i) updateTransProc(nullptr, &job);
    EXPECT_EQ(job.nStatus, 1);
    EXPECT_EQ(job.nUpdateStatus.nFailCnt, 30);
    updateTransProc(nullptr, &job);
    EXPECT_EQ(job.nStatus, 0);
    EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_FAILED);
    EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_TRANSFER) << "a failed job keeps its stage";
    EXPECT_EQ(job.pszServer, nullptr);
}

TEST_F(StagesTest, LongerFileWaitsForTheToolToFinishWriting) {
    device.Write("/server-file", kPayload);
    HoldTool();
    FetchJob(UPDATE_TRANS_FTP);
    // The 4 bytes of the first half already exceed the announced 2, yet the check must wait while
    // the tool runs.
    job.nFileSize = 2;  // announced too small
    updateNormalProc(nullptr, &job);
    WaitForFirstHalf();
    updateTransProc(nullptr, &job);
    EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_TRANSFER) << "the tool is still writing";
    ReleaseTool();
    FinishTransfer();
    ASSERT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_CHECK);
    updateCheckProc(nullptr, &job);
    EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_HANDOVER);
}

// After the first half, 30 checks without growth leave the job running, and the 31st ends the
// tool. With 1000 announced, the 4 bytes fall short, so the job fails and the file is removed.
// With 2 announced, it goes on to the check.
TEST_F(StagesTest, StalledToolIsEndedOnTheThirtyFirstCheckWithoutGrowth) {
    // Short of the announced size the job fails; past it, the digest decides.
    device.Write("/server-file", kPayload);
    HoldTool();
    for (int32_t announced : {1000, 2}) {
        SCOPED_TRACE(announced);
        // Frees the previous round's job, which also ends its tool, before the job is set up
        // again.
        updateInfoFree(&job, 0);
        update_info_Clear(&job);
        job.nStatus = 1;
        FetchJob(UPDATE_TRANS_TFTP);
        job.nFileSize = announced;
        std::filesystem::remove(device.Path("/pid"));
        updateNormalProc(nullptr, &job);
        WaitForToolArgs();
        const pid_t tool = ToolPid();
        ASSERT_GT(tool, 0);
        WaitForFirstHalf();
        updateTransProc(nullptr, &job);  // the first half has arrived
        for (int i = 0; i < 30; ++i) updateTransProc(nullptr, &job);
        EXPECT_EQ(job.nStatus, 1);
        EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_TRANSFER);
        updateTransProc(nullptr, &job);
        EXPECT_NE(::kill(tool, 0), 0) << "the fetch tool is gone";
        if (announced > 4) {
            EXPECT_EQ(job.nStatus, 0);
            EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_FAILED);
            EXPECT_FALSE(device.Exists(UPDATE_FILE_PATH));
        } else {
            EXPECT_EQ(job.nStatus, 1);
            EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_CHECK);
        }
    }
}

// Each round appends bytes so that the next check sees growth and starts the count again. Thirty
// checks without growth then leave nFailCnt at 30 with the tool alive. Only the 31st in a row,
// after the third round, ends the tool and fails the job.
TEST_F(StagesTest, PausesOfARunningFetchCountOnlyWhileConsecutive) {
    // More than the limit in all, but never more than 30 in a row: the
    // transfer goes on until it has not grown for 31 checks in a row.
    device.Write("/server-file", kPayload);
    HoldTool();
    FetchJob(UPDATE_TRANS_TFTP);
    job.nFileSize = 1000;
    updateNormalProc(nullptr, &job);
    WaitForToolArgs();
    const pid_t tool = ToolPid();
    ASSERT_GT(tool, 0);
    WaitForFirstHalf();
    for (int pause = 0; pause < 3; ++pause) {
        std::ofstream(device.Path(UPDATE_FILE_PATH), std::ios::app) << "more";
        updateTransProc(nullptr, &job);  // growth
        for (int i = 0; i < 30; ++i) updateTransProc(nullptr, &job);
        ASSERT_EQ(job.nStatus, 1) << "pause " << pause;
        EXPECT_EQ(job.nUpdateStatus.nFailCnt, 30);
        EXPECT_EQ(::kill(tool, 0), 0) << "the fetch tool still runs";
    }
    updateTransProc(nullptr, &job);
    EXPECT_NE(::kill(tool, 0), 0);
    EXPECT_EQ(job.nStatus, 0);
    EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_FAILED);
}

// After 20 checks without growth the tool is released. The rest of the file arriving after the
// tool ended does not restart the count: 20 + 10 checks keep the job running, and the 31st fails
// it, since 9 bytes fall short of 1000.
TEST_F(StagesTest, ShortFileAfterTheToolEndedKeepsTheCountOfItsStalls) {
    // Checks without growth while the tool ran and after it ended add up.
    device.Write("/server-file", kPayload);
    HoldTool();
    FetchJob(UPDATE_TRANS_TFTP);
    job.nFileSize = 1000;
    updateNormalProc(nullptr, &job);
    WaitForToolArgs();
    const pid_t tool = ToolPid();
    ASSERT_GT(tool, 0);
    WaitForFirstHalf();
    updateTransProc(nullptr, &job);  // the first half has arrived
    for (int i = 0; i < 20; ++i) updateTransProc(nullptr, &job);
    ReleaseTool();
    // Done once the tool's process is gone or the fetch no longer counts as running.
    ASSERT_TRUE(WaitFor([&] { return ::kill(tool, 0) != 0 || !update_fetch_Running(); }));
    updateTransProc(nullptr, &job);  // the rest arrived as the tool ended
    EXPECT_EQ(job.nUpdateStatus.nFailCnt, 20);
    for (int i = 0; i < 10; ++i) updateTransProc(nullptr, &job);
    EXPECT_EQ(job.nStatus, 1);
    updateTransProc(nullptr, &job);
    EXPECT_EQ(job.nStatus, 0);
    EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_FAILED);
}

// Cancelling while the tool is held kills it and removes the half-written file. Status, result,
// stage, progress and mode are kept, but all five strings of the job are released.
TEST_F(StagesTest, EndingTheJobStopsARunningFetch) {
    device.Write("/server-file", kPayload);
    HoldTool();
    FetchJob(UPDATE_TRANS_FTP);
    job.nUpdateStatus.nProgress = 12;
    updateNormalProc(nullptr, &job);
    WaitForToolArgs();
    const pid_t tool = ToolPid();
    ASSERT_GT(tool, 0);
    WaitForFirstHalf();
    updateInfoFree(&job, UPDATE_RESULT_CANCEL);
    EXPECT_NE(::kill(tool, 0), 0);
    EXPECT_FALSE(device.Exists(UPDATE_FILE_PATH)) << "the half-written file goes with the tool";
    EXPECT_EQ(job.nStatus, 0);
    EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_CANCEL);
    EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_TRANSFER);
    EXPECT_EQ(job.nUpdateStatus.nProgress, 12);
    EXPECT_EQ(job.nTransMode, UPDATE_TRANS_FTP);
    for (char *text : {job.pszFilePath, job.nMd5sum, job.pszServer, job.pszUserName, job.pszPassword}) {
        EXPECT_EQ(text, nullptr);
    }
}

TEST_F(StagesTest, StageZeroByMode) {
    // A local file skips the fetch; a fetch without server or path ends
    // the job; an unknown mode stays in stage 1.
    struct Case {
        int mode;
        const char *server;
        int stage;
        int status;
    };
    const Case cases[] = {
        {UPDATE_TRANS_LOCAL, nullptr, UPDATE_STAGE_CHECK, 1},
        {UPDATE_TRANS_TFTP, nullptr, UPDATE_STAGE_FETCHING, 0},
        {UPDATE_TRANS_FTP, "", UPDATE_STAGE_FETCHING, 0},
        {4, "198.51.100.2", UPDATE_STAGE_FETCHING, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        update_info_Clear(&job);
        job.nStatus = 1;
        job.nTransMode = c.mode;
        job.pszFilePath = Text("/update/fw.bin");
        job.pszServer = c.server ? Text(c.server) : nullptr;
        device.commands.clear();
        updateNormalProc(nullptr, &job);
        EXPECT_EQ(job.nUpdateStatus.nPartial, c.stage);
        EXPECT_EQ(job.nStatus, c.status);
        // Every mode stops the services first, so each row records commands.
        EXPECT_FALSE(device.commands.empty()) << "services stopped";
        updateInfoFree(&job, 0);
    }
}

// For a local file, only the exact 32-character digest passes. A prefix, trailing text, an extra
// digit or an empty digest fails and deletes the local file. No digest fails but keeps it, and a
// missing file fails. A fetched job whose digest differs fails without touching the local path.
TEST_F(StagesTest, DigestCheckOutcomesAndCleanUp) {
    struct Case {
        const char *name;
        int mode;
        const char *md5;  // null: none given
        bool fileThere;
        int stage;        // stage after the check, if the job goes on
        bool localKept;
    };
    const Case cases[] = {
        {"local match", UPDATE_TRANS_LOCAL, kPayloadMd5, true, UPDATE_STAGE_HANDOVER, true},
        {"local mismatch", UPDATE_TRANS_LOCAL, "00000000000000000000000000000000", true, -1, false},
        {"prefix only", UPDATE_TRANS_LOCAL, "8f66", true, -1, false},
        {"digest and more", UPDATE_TRANS_LOCAL, "8f669f515cc39f1e5ffeb442adf07d08 trailing", true, -1, false},
        {"digest and a digit", UPDATE_TRANS_LOCAL, "8f669f515cc39f1e5ffeb442adf07d080", true, -1, false},
        {"empty digest", UPDATE_TRANS_LOCAL, "", true, -1, false},
        {"no digest", UPDATE_TRANS_LOCAL, nullptr, true, -1, true},
        {"local missing", UPDATE_TRANS_LOCAL, kPayloadMd5, false, -1, false},
        {"fetched mismatch", UPDATE_TRANS_TFTP, "8F669F515CC39F1E5FFEB442ADF07D09", true, -1, true},
    };
    const std::string local = device.Path("/tmp/update-fw.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        updateInfoFree(&job, 0);
        update_info_Clear(&job);
        job.nStatus = 1;
        job.nTransMode = c.mode;
        job.nMd5sum = c.md5 ? Text(c.md5) : nullptr;
        job.pszFilePath = Text(local.c_str());
        job.nUpdateStatus.nPartial = UPDATE_STAGE_CHECK;
        std::filesystem::remove(local);
        // A local job gets a different update file, so that a pass shows the digest was taken of
        // the local file.
        device.Write(UPDATE_FILE_PATH, c.mode == UPDATE_TRANS_LOCAL ? "other" : kPayload);
        if (c.fileThere) {
            std::ofstream(local) << kPayload;
            ::chmod(local.c_str(), 0644);  // whatever the umask: only a file no one else writes is held
        }
        updateCheckProc(nullptr, &job);
        if (c.stage >= 0) {
            EXPECT_EQ(job.nUpdateStatus.nPartial, c.stage);
            EXPECT_EQ(job.nStatus, 1);
        } else {
            EXPECT_EQ(job.nStatus, 0);
            EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_FAILED);
            EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_CHECK);
            // A failed check removes the update file in every mode.
            EXPECT_FALSE(device.Exists(UPDATE_FILE_PATH));
        }
        if (c.mode == UPDATE_TRANS_LOCAL && c.stage >= 0) {
            // Checked where it is held: the job goes on with that file.
            ASSERT_NE(job.pszFilePath, nullptr);
            // After a pass the job's path names the held file, and the original name is empty.
            EXPECT_NE(std::string(job.pszFilePath), local);
            std::ifstream held(job.pszFilePath);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), std::istreambuf_iterator<char>()), kPayload);
            EXPECT_FALSE(std::filesystem::exists(local));
        } else if (c.fileThere) {
            EXPECT_EQ(std::filesystem::exists(local), c.localKept);
        }
    }
}

// A directory given as the local path makes the check fail, and the directory stays in place.
TEST_F(StagesTest, LocalPathThatIsNotAPlainFileIsNeverRemoved) {
    const std::string dir = device.Path("/a-directory");
    std::filesystem::create_directories(dir);
    job.nTransMode = UPDATE_TRANS_LOCAL;
    job.nMd5sum = Text(kPayloadMd5);
    job.pszFilePath = Text(dir.c_str());
    job.nUpdateStatus.nPartial = UPDATE_STAGE_CHECK;
    updateCheckProc(nullptr, &job);
    EXPECT_EQ(job.nUpdateStatus.nResult, UPDATE_RESULT_FAILED);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

}  // namespace
