/*
 * Tests Start, which checks the transfer mode and values of a request, fills the global job and
 * replies with the job's path. A refused request leaves the job cleared and replies with code -1
 * and a describe text. A running job makes Start reply busy, so tests that start more than once
 * end the job between Starts. Local-file jobs name a file written into the recorder's /tmp.
 */
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/upgrade_fixture.h"
#include "core/lock_holder.h"

namespace {

class StartTest : public UpgradeApiTest {
protected:
    // data becomes the Data member of the request.
    int Start(const std::string &data) { return Call(updateStartUpgradeProc, Envelope("/Update/Start", "post", data)); }
    // Ends the running job as the main loop would.
    void EndJob() { updateInfoFree(&job, 0); }
    // Reads the number after the job path prefix, so "/Update/Updating/123" gives 123.
    int JobId() const { return std::atoi(job.szUri + std::strlen("/Update/Updating/")); }
    // A file uploaded to the camera, as a local-file job names it.
    std::string Uploaded() {
        // Writes the file again on each call and returns its host path, which is the path a local
        // job must name.
        device.Write("/tmp/fw.bin", "firmware");
        return device.Path("/tmp/fw.bin");
    }
    // members goes in before TransMode, so it must end with a comma, as R"("RebootTime":7,)" does.
    std::string LocalJob(const std::string &members = "") {
        return "{" + members + R"("TransMode":128,"FilePath":")" + Uploaded() + R"("})";
    }
};

TEST_F(StartTest, AcceptedModesFillTheJobAndReplyWithItsPath) {
    // In FTP mode, the FTP server, port, user and password fill the job, and TftpServer is
    // ignored.
    ASSERT_EQ(Start(R"({"TransMode":8,"Md5sum":"0123456789abcdef0123456789abcdef","FilePath":"fw/a.bin",
                        "FileSize":4096,"FtpServer":"198.51.100.2","FtpPort":2121,"UserName":"cam",
                        "Password":"-pw","TftpServer":"203.0.113.9"})"),
              0);
    EXPECT_EQ(Number("/Header/Code"), 0);
    EXPECT_EQ(Number("/Data/Timeout"), 60);
    // The path in the reply is the one stored in the job.
    EXPECT_EQ(Text("/Data/Uri"), job.szUri);
    EXPECT_EQ(std::string(job.szUri).rfind("/Update/Updating/", 0), 0u);
    EXPECT_EQ(job.nStatus, 1);
    EXPECT_EQ(job.nUpdateStatus.nPartial, UPDATE_STAGE_ACCEPTED);
    EXPECT_EQ(job.nTransMode, UPDATE_TRANS_FTP);
    EXPECT_STREQ(job.nMd5sum, "0123456789abcdef0123456789abcdef");
    EXPECT_STREQ(job.pszFilePath, "fw/a.bin");
    EXPECT_EQ(job.nFileSize, 4096);
    EXPECT_STREQ(job.pszServer, "198.51.100.2");
    EXPECT_EQ(job.nPort, 2121);
    EXPECT_STREQ(job.pszUserName, "cam");
    EXPECT_STREQ(job.pszPassword, "-pw") << "an option's own value may begin with '-'";
    EXPECT_EQ(job.lUpgradeHandle, -1);
    EndJob();

    // In TFTP mode, the server and port come from the Tftp members. The FTP server, user and
    // password are ignored, so those fields stay null.
    ASSERT_EQ(Start(R"({"TransMode":2,"FilePath":"a.bin","TftpServer":"198.51.100.2","TftpPort":69,
                        "FtpServer":"203.0.113.9","UserName":"cam","Password":"pw"})"),
              0);
    EXPECT_STREQ(job.pszServer, "198.51.100.2");
    EXPECT_EQ(job.nPort, 69);
    EXPECT_EQ(job.pszUserName, nullptr);
    EXPECT_EQ(job.pszPassword, nullptr);
    EXPECT_EQ(job.nMd5sum, nullptr) << "a missing member stays cleared";
    EndJob();

    // A local-file job sets no server, stores the uploaded path as given, and accepts an Md5sum of
    // "x".
    ASSERT_EQ(Start(LocalJob(R"("Md5sum":"x",)")), 0);
    EXPECT_EQ(job.pszServer, nullptr);
    EXPECT_EQ(job.pszFilePath, Uploaded());

    // Commands build up over all three Starts, and the first one recorded is the updating marker.
    ASSERT_FALSE(device.commands.empty());
    EXPECT_EQ(device.commands.front(), "touch /tmp/updating");
    std::ifstream sfc(device.Path("/sfc_set_global"));
    std::string value;
    sfc >> value;
    EXPECT_EQ(value, "0") << "the flash switch lands in the simulated device";
}

TEST_F(StartTest, StartWaitsWhileAnotherThreadHoldsTheUpdateLock) {
    // The Start runs inside the callback given to ExpectWaits, and once that returns the job is
    // running.
    UpdateLockHolder::ExpectWaits([this] {
        EXPECT_EQ(Start(R"({"TransMode":2,"FilePath":"fw.bin","TftpServer":"198.51.100.2"})"), 0);
    });
    EXPECT_EQ(job.nStatus, 1);
}

// Mode 4 is refused even when a path and server are given. A missing mode, mode 1, and a TransMode
// written as text ("2") are refused as well.
TEST_F(StartTest, UnsupportedModesAreRefusedAndLeaveTheJobCleared) {
    for (const char *data : {R"({"TransMode":4,"FilePath":"a","TftpServer":"s"})", R"({"TransMode":1})",
                             R"({"TransMode":"2","FilePath":"a"})", R"({"FilePath":"a"})"}) {
        SCOPED_TRACE(data);
        EXPECT_EQ(Start(data), -1);
        EXPECT_EQ(Number("/Header/Code"), -1) << "a reply of its own, also once the services are stopped";
        EXPECT_EQ(job.nStatus, 0);
        EXPECT_EQ(job.pszFilePath, nullptr);
        EXPECT_EQ(job.szUri[0], '\0');
    }
}

// A value that begins with '-' would be read as an option of the tool that gets it, so Start
// refuses such a server or path in every mode that uses it.
TEST_F(StartTest, ValuesThatWouldBecomeToolOptionsAreRefused) {
    const std::pair<const char *, const char *> cases[] = {
        {R"({"TransMode":2,"FilePath":"a","TftpServer":"-l/etc/passwd"})", "TftpServer must not begin with '-'"},
        {R"({"TransMode":8,"FilePath":"-P21","FtpServer":"198.51.100.2"})", "FilePath must not begin with '-'"},
        {R"({"TransMode":8,"FilePath":"a","FtpServer":"--help"})", "FtpServer must not begin with '-'"},
        {R"({"TransMode":128,"FilePath":"-c"})", "FilePath must not begin with '-'"},
    };
    for (const auto &[data, describe] : cases) {
        SCOPED_TRACE(data);
        EXPECT_EQ(Start(data), -1);
        EXPECT_EQ(Number("/Header/Code"), -1);
        EXPECT_EQ(Text("/Header/Describe"), describe);
        EXPECT_EQ(job.nStatus, 0);
    }
}

// A local file must resolve to an existing plain file in /tmp or /update. The cases cover a file
// elsewhere, a ".." path and a symlink that both lead outside, a directory, a missing file, a
// relative path, and a path longer than 255 characters.
TEST_F(StartTest, LocalFileOutsideTheUploadDirectoriesIsRefusedAndSurvives) {
    device.Write("/usr/etc/Core.json", "{}");
    device.Write("/update/fw.bin", "firmware");
    std::filesystem::create_directories(device.Path("/tmp/dir"));
    // /tmp/core sits inside /tmp but links to a file outside it, so the check has to follow the
    // link.
    std::filesystem::create_symlink(device.Path("/usr/etc/Core.json"), device.Path("/tmp/core"));
    const std::string inside = "FilePath must name a plain file in /tmp or /update";
    const std::pair<std::string, std::string> cases[] = {
        {device.Path("/usr/etc/Core.json"), inside},
        {device.Path("/tmp/../usr/etc/Core.json"), inside},
        {device.Path("/tmp/core"), inside},
        {device.Path("/tmp/dir"), inside},
        {device.Path("/tmp/missing.bin"), inside},
        {"fw.bin", inside},
        {device.Path("/tmp/") + std::string(300, 'x'), "FilePath is longer than 255 characters"},
    };
    for (const auto &[path, describe] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Start(R"({"TransMode":128,"Md5sum":"00000000000000000000000000000000","FilePath":")" + path +
                        R"("})"),
                  -1);
        EXPECT_EQ(Number("/Header/Code"), -1);
        EXPECT_EQ(Text("/Header/Describe"), describe);
        EXPECT_EQ(job.nStatus, 0);
    }
    // The refused target is still in place after all the refusals.
    EXPECT_TRUE(device.Exists("/usr/etc/Core.json"));
    // /update is the other accepted directory.
    ASSERT_EQ(Start(R"({"TransMode":128,"FilePath":")" + device.Path("/update/fw.bin") + R"("})"), 0);
    EXPECT_EQ(job.nStatus, 1);
}

// 3 and 21 fall outside 6 to 20 and become 20, while 6 and 20 are kept. -1 and a missing member
// both leave the 13 that is set before each Start.
TEST_F(StartTest, RebootTimeOutsideSixToTwentyBecomesTwenty) {
    const std::pair<const char *, int> cases[] = {
        {R"("RebootTime":3,)", 20}, {R"("RebootTime":6,)", 6},  {R"("RebootTime":20,)", 20},
        {R"("RebootTime":21,)", 20}, {R"("RebootTime":-1,)", 13}, {"", 13},
    };
    for (const auto &[member, expected] : cases) {
        SCOPED_TRACE(member);
        // Set to a value that is not a bound, so a kept value can be told apart from one that was
        // clamped.
        nRebootTime = 13;
        ASSERT_EQ(Start(LocalJob(member)), 0);
        EXPECT_EQ(nRebootTime, expected);
        EndJob();
    }
}

// Mode 4 is refused, yet the restore flag is still touched, so the flag is written before the mode
// is checked. Only the number 1 touches it; the text "1" does not.
TEST_F(StartTest, NeedRestoreAsksForTheRestoreFlag) {
    const std::pair<const char *, bool> cases[] = {
        {R"("NeedRestore":1,)", true}, {R"("NeedRestore":0,)", false}, {R"("NeedRestore":"1",)", false}, {"", false}};
    for (const auto &[member, touched] : cases) {
        SCOPED_TRACE(member);
        // The recorder keeps commands across Starts, so they are cleared for each case.
        device.commands.clear();
        Start(std::string("{") + member + R"("TransMode":4})");
        bool found = false;
        for (const std::string &c : device.commands) found |= c == "touch /tmp/updating_restore";
        EXPECT_EQ(found, touched);
    }
}

// The refusal leaves the running job's path, mode, server and status as they were.
TEST_F(StartTest, SecondStartWhileAJobRunsIsRefused) {
    ASSERT_EQ(Start(R"({"TransMode":2,"FilePath":"a","TftpServer":"198.51.100.2"})"), 0);
    const std::string uri = job.szUri;
    EXPECT_EQ(Start(LocalJob(R"("RebootTime":7,)")), -1);
    EXPECT_EQ(Number("/Header/Code"), -1);
    EXPECT_EQ(Text("/Header/Describe"), "busy with another upgrade");
    EXPECT_EQ(job.szUri, uri);
    EXPECT_EQ(job.nTransMode, UPDATE_TRANS_TFTP);
    EXPECT_STREQ(job.pszServer, "198.51.100.2");
    EXPECT_EQ(job.nStatus, 1);
}

// A job id holds the seconds modulo 32768 from bit 16 upward and a counter in the low eight bits,
// with bits 8 to 15 zero.
TEST_F(StartTest, JobIdsCarryTheSecondsAndAnEightBitCounter) {
    ASSERT_EQ(Start(LocalJob()), 0);
    const int first = JobId();
    // A tolerance of 1 covers a second ticking between the Start and this check.
    EXPECT_NEAR(first >> 16, std::time(nullptr) % 32768, 1);
    // 256 more Starts take the 8-bit counter all the way round. If the first low byte is 0x05, the
    // next is 0x06 and the 256th is 0x05 again.
    for (int i = 1; i <= 256; ++i) {
        EndJob();
        ASSERT_EQ(Start(LocalJob()), 0);
        if (i == 1) {
            EXPECT_EQ(JobId() & 0xFF, (first + 1) & 0xFF);
        }
    }
    EXPECT_EQ(JobId() & 0xFF, first & 0xFF) << "after 256 Starts the counter comes round";
    EXPECT_EQ(JobId() & 0xFF00, 0);
}

}  // namespace
