// The built-in FTP server on the loopback interface, fetched from by the
// camera's own client (busybox ftpget, with the arguments the camera's
// fetch stage gives it) and refused to curl: another address, wrong
// credentials, writes, listings and other names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tidectl/cameras/wire.h"
#include "tidectl/servers/ftp_server.h"

// Passed to posix_spawnp so the tools run with the test's environment.
extern char **environ;

namespace tidectl {
namespace {

in_addr Loopback(uint32_t host = 1) {
    in_addr a{};
    a.s_addr = htonl(0x7f000000u | host);
    return a;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Truncates first, so an empty content leaves an empty file.
void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Runs argv with standard error (curl's -v transcript) into *transcript;
// the exit status, or -1.
int RunTool(const std::vector<std::string> &argv, std::string *transcript = nullptr) {
    // Standard error goes to a fresh temporary file and standard output to /dev/null. The tool is
    // spawned by PATH lookup and waited for, and the log is read and then removed. The result is
    // -1 if the log cannot be made, the spawn fails, or the child ends other than by exiting.
    char log[] = "/tmp/ftp_server_test_log.XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    int status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    if (transcript) *transcript = ReadFile(log);
    ::unlink(log);
    return rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FtpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ftp_server_test.XXXXXX";
        ASSERT_TRUE(mkdtemp(dir));
        dir_ = dir;
        // Not a multiple of any buffer size, so that a short last piece shows.
        content_.resize((3 << 20) + 12345);
        // Bytes vary with the offset, so data at the wrong place shows. For example, i = 251 gives
        // 32881 + 1 = 32882, and 32882 & 0xff = 114.
        for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
        WriteFile(dir_ + "/fw.bin", content_);
        ASSERT_TRUE(MakeFtpCredentials(&user_, &password_));
        FtpServer::Config config;
        config.path = dir_ + "/fw.bin";
        config.name = "fw.bin";
        config.address = Loopback();
        config.user = user_;
        config.password = password_;
        config.peers = {Loopback(1)};
        std::string error;
        ASSERT_TRUE(server_.Start(config, &error)) << error;
        // port() is read after Start, once the server has its port.
        url_ = "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/";
    }
    void TearDown() override {
        server_.Stop();
        RunTool({"rm", "-rf", dir_});
    }
    // The camera's fetch: ftpget -u USER -p PASS -P PORT SERVER LOCAL REMOTE.
    int Ftpget(const std::string &local, const std::string &remote, bool resume = false) {
        // -c, which makes ftpget resume, goes before the other options.
        std::vector<std::string> argv = {"busybox", "ftpget"};
        if (resume) argv.push_back("-c");
        argv.insert(argv.end(), {"-u", user_, "-p", password_, "-P", std::to_string(server_.port()), "127.0.0.1",
                                 local, remote});
        return RunTool(argv);
    }

    std::string dir_, content_, user_, password_, url_;
    FtpServer server_;
};

// Two calls give different users and passwords. The password is hex, two characters per credential
// byte.
TEST_F(FtpServerTest, CredentialsAreFreshEachTime) {
    std::string user, password;
    ASSERT_TRUE(MakeFtpCredentials(&user, &password));
    EXPECT_NE(password, password_);
    EXPECT_NE(user, user_);
    EXPECT_EQ(password.size(), 2u * kFtpCredentialBytes);
}

TEST_F(FtpServerTest, TheCamerasFtpgetFetchesTheWholeFile) {
    struct Case {
        const char *remote;
        size_t have;  // bytes already there, fetched on with -c (REST)
    };
    // A relative name, an absolute name, and a resume from 1 MiB + 7 bytes with -c (REST).
    const Case cases[] = {{"fw.bin", 0}, {"/fw.bin", 0}, {"fw.bin", (1 << 20) + 7}};
    int completed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.remote) + " from " + std::to_string(c.have));
        const std::string local = dir_ + "/got";
        // Writes the part already fetched; with have 0 the file is emptied.
        WriteFile(local, content_.substr(0, c.have));
        ASSERT_EQ(Ftpget(local, c.remote, c.have > 0), 0);
        EXPECT_TRUE(ReadFile(local) == content_) << "the fetched file differs";
        ++completed;
        // The peer's counts carry across cases, so completed goes 1, 2, 3. After each transfer,
        // the resumed one included, bytesAcked equals the whole file size.
        const ServedPeerStats stats = server_.Peer(Loopback());
        EXPECT_EQ(stats.completed, completed);
        EXPECT_EQ(stats.bytesAcked, content_.size()) << "everything acknowledged when the transfer ends";
    }
    EXPECT_EQ(server_.Peer(Loopback()).failed, 0);
}

// Each case must make curl fail, and its transcript must show the server's reply code for that
// refusal.
TEST_F(FtpServerTest, RefusesOtherHostsWrongLoginsWritesListingsAndOtherNames) {
    const std::string login = user_ + ":" + password_;
    const std::string upload = dir_ + "/upload";
    WriteFile(upload, "not firmware");
    struct Case {
        const char *what;
        std::vector<std::string> args;  // after curl -sv
        const char *reply;              // the server's answer in curl's transcript
    };
    const Case cases[] = {
        {"another address", {"--interface", "127.0.0.2", "-u", login, url_ + "fw.bin"}, "< 421 "},
        {"wrong password", {"-u", user_ + ":x" + password_, url_ + "fw.bin"}, "< 530 "},
        {"wrong user", {"-u", "anonymous:" + password_, url_ + "fw.bin"}, "< 530 "},
        {"no login", {url_ + "fw.bin"}, "< 530 "},
        {"upload over the file", {"-u", login, "-T", upload, url_ + "fw.bin"}, "< 550 Permission denied"},
        {"upload beside it", {"-u", login, "-T", upload, url_ + "new.bin"}, "< 550 Permission denied"},
        {"delete", {"-u", login, "-Q", "DELE fw.bin", url_}, "< 550 Permission denied"},
        {"listing", {"-u", login, url_}, "< 550 Listing is not offered"},
        {"names only", {"-u", login, "-l", url_}, "< 550 Listing is not offered"},
        {"another name", {"-u", login, url_ + "other.bin"}, "< 550 No such file"},
        {"another directory", {"-u", login, url_ + "etc/passwd"}, "< 550 No such directory"},
        {"active mode", {"-u", login, "-P", "127.0.0.1", url_ + "fw.bin"}, "< 502 Passive mode only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // --max-time bounds every run, and output goes to curl.out rather than the served file.
        std::vector<std::string> argv = {"curl", "-sv", "--max-time", "60", "-o", dir_ + "/curl.out"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string transcript;
        EXPECT_NE(RunTool(argv, &transcript), 0);
        EXPECT_NE(transcript.find(c.reply), std::string::npos) << transcript;
    }
    // After the refusals the served file and the upload are unchanged, and no transfer was started
    // for either address.
    EXPECT_TRUE(ReadFile(dir_ + "/fw.bin") == content_);
    EXPECT_EQ(ReadFile(upload), "not firmware");
    EXPECT_EQ(server_.Peer(Loopback(2)).started, 0);
    EXPECT_EQ(server_.Peer(Loopback()).started, 0);

    // The same curl with the right login takes the file: the refusals
    // above are the server's, not the client's.
    std::string transcript;
    // The same curl with the right login must succeed and get the exact file, so the refusals
    // above came from the server.
    ASSERT_EQ(RunTool({"curl", "-sv", "--max-time", "60", "-o", dir_ + "/curl.out", "-u", login, url_ + "fw.bin"},
                  &transcript),
              0)
        << transcript;
    EXPECT_TRUE(ReadFile(dir_ + "/curl.out") == content_);
}

}  // namespace
}  // namespace tidectl
