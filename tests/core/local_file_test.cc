// The files of local-file jobs: which paths count as uploaded files, how a
// job holds its file out of other users' reach, and how it removes it.
#include "core/local_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support.h"
#include "device/device_recorder.h"

namespace {

namespace fs = std::filesystem;

class LocalFileTest : public ::testing::Test {
protected:
    // A file no one but its owner may write, whatever the umask.
    void Upload(const std::string &devicePath, const std::string &text) const {
        device.Write(devicePath, text);
        ::chmod(device.Path(devicePath).c_str(), 0644);
    }
    static std::string Read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Entries of the upload directories that hold files.
    std::vector<std::string> HoldDirs() const {
        std::vector<std::string> dirs;
        for (const char *dir : UPDATE_UPLOAD_DIRS) {
            for (const auto &e : fs::directory_iterator(device.Path(dir))) {
                if (e.path().filename().string().rfind(".tideUpdate-", 0) == 0) dirs.push_back(e.path());
            }
        }
        return dirs;
    }

    DeviceRecorder device;
    CapturedDefaultLog log;
};

TEST_F(LocalFileTest, OnlyAPlainFileInsideAnUploadDirectoryIsAllowed) {
    for (const char *dir : {"/tmpx", "/update2", "/usr/etc"}) fs::create_directories(device.Path(dir));
    for (const char *file : {"/tmp/f", "/update/f", "/tmpx/f", "/update2/f", "/usr/etc/f"}) Upload(file, "x");
    const struct {
        const char *path;
        bool allowed;
    } cases[] = {
        {"/tmp/f", true},
        {"/update/f", true},
        {"/tmp/../update/f", true},
        {"/tmpx/f", false},  // a sibling whose name begins like an upload directory
        {"/update2/f", false},
        {"/tmp/../usr/etc/f", false},
        {"/tmp", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(update_local_file_Allowed(device.Path(c.path).c_str()), c.allowed) << c.path;
    }
}

// Held, the file is out of reach: what is written under its old name
// afterwards is another file. At the job's end it goes back under its
// name unless that name was taken meanwhile.
TEST_F(LocalFileTest, AHeldFileIsOutOfReachAndGoesBackUnderAFreeName) {
    Upload("/tmp/fw.bin", "checked bytes");
    const char *path = update_local_file_Hold(device.Path("/tmp/fw.bin").c_str());
    ASSERT_NE(path, nullptr);
    std::string held = path;
    const fs::path dir = fs::path(held).parent_path();
    EXPECT_EQ(dir.parent_path(), fs::path(device.Path("/tmp"))) << "on the upload directory's file system";
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << "reachable by its owner alone";
    EXPECT_FALSE(device.Exists("/tmp/fw.bin"));
    EXPECT_EQ(std::string(update_local_file_HeldFrom()), device.Path("/tmp/fw.bin"));

    device.Write("/tmp/fw.bin", "rewritten");
    EXPECT_EQ(Read(held), "checked bytes");
    update_local_file_Release();  // the name is taken: the held file stays
    EXPECT_EQ(Read(held), "checked bytes");
    EXPECT_EQ(Read(device.Path("/tmp/fw.bin")), "rewritten");
    EXPECT_TRUE(log.Has("upgrade file kept as " + held + "\n"));

    std::filesystem::remove(held);
    std::filesystem::remove(dir);
    ASSERT_NE(update_local_file_Hold(device.Path("/tmp/fw.bin").c_str()), nullptr);
    update_local_file_Release();
    EXPECT_EQ(Read(device.Path("/tmp/fw.bin")), "rewritten");
    EXPECT_TRUE(HoldDirs().empty());
    EXPECT_STREQ(update_local_file_HeldFrom(), "");

    // Removing the held file removes its directory too.
    path = update_local_file_Hold(device.Path("/tmp/fw.bin").c_str());
    ASSERT_NE(path, nullptr);
    held = path;
    update_local_file_Remove(held.c_str());
    EXPECT_TRUE(HoldDirs().empty());
    EXPECT_FALSE(device.Exists("/tmp/fw.bin"));
}

// A file that another user could still write, or that is not a plain
// file of its own, is refused and stays where and what it was.
TEST_F(LocalFileTest, WhatAnotherUserCouldChangeIsRefusedAndLeftInPlace) {
    const std::string file = device.Path("/update/fw.bin");
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *log;
    };
    std::vector<Case> cases = {
        {"group may write", [&] {
             Upload("/update/fw.bin", "x");
             ::chmod(file.c_str(), 0664);
         }, "refused: another user could write it.\n"},
        {"others may write", [&] {
             Upload("/update/fw.bin", "x");
             ::chmod(file.c_str(), 0646);
         }, "refused: another user could write it.\n"},
        {"a second link", [&] {
             Upload("/update/fw.bin", "x");
             ASSERT_EQ(::link(file.c_str(), device.Path("/update/other.bin").c_str()), 0);
         }, "refused: it has more than one link.\n"},
        {"a directory", [&] { fs::create_directories(file); }, " is not a plain file in an upload directory\n"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, " is not a plain file in an upload directory\n"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another owner", [&] {
                             Upload("/update/fw.bin", "x");
                             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
                         }, "refused: another user could write it.\n"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        fs::remove(device.Path("/update/other.bin"));
        c.make();
        struct stat before;
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);
        EXPECT_EQ(update_local_file_Hold(file.c_str()), nullptr);
        EXPECT_TRUE(log.Has(c.log));
        struct stat after;
        ASSERT_EQ(::lstat(file.c_str(), &after), 0) << "left under its name";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_TRUE(HoldDirs().empty());
        EXPECT_STREQ(update_local_file_HeldFrom(), "");
    }
}

// A directory of the path swapped for a link to another directory while
// the file is removed must not make the removal delete the file of the
// same name there. A second thread swaps them (an atomic exchange) as
// fast as it can while the file is removed again and again.
TEST_F(LocalFileTest, RemovalNeverFollowsADirectorySwappedForALink) {
    fs::create_directories(device.Path("/tmp/d"));
    fs::create_directories(device.Path("/usr/etc/keep"));
    device.Write("/usr/etc/keep/f", "settings");
    fs::create_symlink(device.Path("/usr/etc/keep"), device.Path("/tmp/d-link"));
    const std::string d = device.Path("/tmp/d"), link = device.Path("/tmp/d-link");
    if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0 ||
        ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
        GTEST_SKIP() << "no atomic exchange of names here";
    }
    // The directory itself, whatever its name at the moment.
    const int dir = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    constexpr int kRounds = 3000;
    int removed = 0;
    for (int i = 0; i < kRounds && device.Exists("/usr/etc/keep/f"); ++i) {
        ::close(::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        update_local_file_Remove((d + "/f").c_str());
        struct stat st;
        if (::fstatat(dir, "f", &st, 0) != 0) ++removed;
    }
    stop = true;
    swapper.join();
    ::close(dir);
    EXPECT_TRUE(device.Exists("/usr/etc/keep/f")) << "a file outside the upload directories was deleted";
    EXPECT_GT(removed, 0) << "the file itself is removed whenever the path holds still";
}

// A run that ended holding a file (power cut, crash) left it in its hold
// directory; the next start removes it and nothing else. A link named like
// a hold directory is not followed into where it points.
TEST_F(LocalFileTest, StartRemovesWhatAnEarlierRunHeldAndNothingElse) {
    for (const char *dir : {"/update/.tideUpdate-a1B2c3", "/tmp/.tideUpdate-Zz9yY8"}) {
        fs::create_directories(device.Path(dir));
        Upload(std::string(dir) + "/" + UPDATE_LOCAL_HOLD_NAME, "firmware of a job that never ended");
    }
    fs::create_directories(device.Path("/elsewhere"));
    Upload("/elsewhere/updatefile", "not ours");
    fs::create_directory_symlink(device.Path("/elsewhere"), device.Path("/update/.tideUpdate-link"));
    Upload("/update/other.bin", "an upload of its own");

    update_local_file_Sweep();

    EXPECT_EQ(HoldDirs(), std::vector<std::string>{device.Path("/update/.tideUpdate-link")});
    EXPECT_TRUE(device.Exists("/elsewhere/updatefile"));
    EXPECT_TRUE(device.Exists("/update/other.bin"));
}

}  // namespace
