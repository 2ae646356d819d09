// The BUPF installer against the simulated flash chip and a recording
// device: whole partition images and the device's files compared after
// every install, refused or not; shell commands recorded, never run.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/shell.h"
#include "common/test_support.h"
#include "device/device_recorder.h"
#include "upgrade/bupf_status.h"
#include "upgrade/installers.h"
#include "upgrade/sim_flash_fixture.h"
#include "upgrade/update_server.h"
#include "upgrade/upgrade_file_builder.h"

namespace {

using upgrade_file::Bytes;
using upgrade_file::BupfPackage;
using upgrade_file::Pattern;

// Binary kilobyte, used for partition, block and payload sizes.
constexpr uint32_t K = 1024;
constexpr uint32_t kBoard = 0x3105;

// mtd0 boot (NOR) | mtd1 factory (NOR) | mtd2 kernel (NOR) | mtd3 rootfs (NAND) | mtd4 app (NAND)
class BupfInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // Five partitions matching the layout above: NOR ones are built with a size and an erase
        // block, NAND ones with one extra size argument.
        flash_.Nor(0, "boot", 128 * K, 64 * K);
        flash_.Nor(1, "factory", 64 * K, 64 * K);
        flash_.Nor(2, "kernel", 256 * K, 64 * K);
        flash_.Nand(3, "rootfs", 512 * K, 128 * K, 2 * K);
        flash_.Nand(4, "app", 512 * K, 128 * K, 2 * K);
        flash_.Create();
        for (int n = 0; n < 5; ++n) {
            // Each partition is filled with its own pattern (seeds 50 to 54), so a write landing
            // on the wrong partition is caught by ExpectFlashUntouched.
            before_[n] = Pattern(flash_.Image(n).size(), 50 + n);
            flash_.SetImage(n, before_[n]);
        }
        std::filesystem::create_directories(device_.Path("/usr/etc/cfgfiles"));
        item_.boardType = kBoard;
    }
    void TearDown() override {
        if (item_.file) std::fclose(item_.file);
    }

    // Installs file as the agent fetched it: "/dev/updatefile" on the device.
    int Install(const Bytes &file, const std::string &fileName = "/dev/updatefile") {
        // fileName is a device path; Path maps it under the recorder's root.
        const std::string path = device_.Path(fileName);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
        // A handle left open by an earlier call in the same test is closed before reopening, so
        // loops over cases do not leak handles.
        if (item_.file) std::fclose(item_.file);
        item_.file = std::fopen(path.c_str(), "rb");
        const int ret = updateBupf_Upgrade(&item_, path.c_str());
        // Removing the upgrade file afterwards leaves DeviceFiles with only what the installer
        // wrote, which is why refused installs can expect an empty map.
        std::filesystem::remove(path);
        return ret;
    }
    std::pair<int, int> Status() {
        int state = 0, progress = 0;
        // The getter must succeed; a failure would make the returned pair meaningless.
        EXPECT_EQ(updateBupf_GetUpgradeStatus(&state, &progress), 0);
        return {state, progress};
    }
    // Every file on the device, with its bytes.
    std::map<std::string, std::string> DeviceFiles() const {
        std::map<std::string, std::string> files;
        for (const auto &e : std::filesystem::recursive_directory_iterator(device_.root())) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            // Keys are device paths: the recorder's root prefix is cut off the host path.
            files[e.path().string().substr(device_.root().size())] =
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return files;
    }
    void ExpectFlashUntouched() {
        for (int n = 0; n < 5; ++n) EXPECT_EQ(flash_.Image(n), before_[n]) << "mtd" << n;
    }
    static std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }
    // The expected image after a partition write: the whole partition erased to 0xFF, then data at
    // its start. For example, 70K of data in the 128K boot partition leaves its last 58K at 0xFF.
    static Bytes Erased(Bytes image, const Bytes &data) {
        std::fill(image.begin(), image.end(), 0xFF);
        std::copy(data.begin(), data.end(), image.begin());
        return image;
    }

    SimFlashFixture flash_;
    DeviceRecorder device_;
    CapturedDefaultLog log_;
    UpdateServerItem item_;
    std::map<int, Bytes> before_;
};

// Looks, when gunzip is run, at the archive directory made in dir (a
// device path): its path, its mode and the archive's bytes and mode.
struct ArchiveWatch {
    ArchiveWatch(DeviceRecorder &device, const std::string &deviceDir) : device_(device) {
        // The hook only reacts to a gunzip command, when the archive should exist and be unpacked
        // next. It captures this, so the watch has to outlive every command run while it is
        // installed.
        device_.onCommand = [this, where = device.Path(deviceDir)](const std::string &command) {
            if (command.rfind("gunzip -f ", 0) != 0) return;
            for (const auto &e : std::filesystem::directory_iterator(where)) {
                // Only directories named tarfileupdate.* are looked at; when there are several,
                // the last one iterated wins.
                if (!e.is_directory() || e.path().filename().string().rfind("tarfileupdate.", 0) != 0) continue;
                dir = e.path().string();
                dirMode = static_cast<int>(e.status().permissions());
                const auto archive = e.path() / "tarfileupdate.tar.gz";
                // symlink_status looks at the name itself and not at a link's target, so a planted
                // link reads as mode -1 instead of the target's mode.
                const auto st = std::filesystem::symlink_status(archive);
                mode = st.type() == std::filesystem::file_type::regular ? static_cast<int>(st.permissions()) : -1;
                std::ifstream in(archive, std::ios::binary);
                contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        };
    }
    // Clears the hook because its lambda points at this object; the copy operations are deleted
    // for the same reason.
    ~ArchiveWatch() { device_.onCommand = nullptr; }
    ArchiveWatch(const ArchiveWatch &) = delete;
    ArchiveWatch &operator=(const ArchiveWatch &) = delete;

    // Held by reference: the recorder must outlive the watch.
    DeviceRecorder &device_;
    std::string dir;
    int dirMode = -1;
    int mode = -1;
    std::string contents;
};

// A file of one of each kind the check reads, to be damaged by hand.
Bytes GoodFile() {
    return upgrade_file::Bupf({0x1111, kBoard}, {
        {8, Bytes{'c', 'f', 'g'}, "/usr/etc/new.cfg"},
        {2, Pattern(100 * K, 1)},
        {20, Pattern(3 * K, 2), "kernel"},
        {20, Bytes{1, 2}, "app"},
    });
}

void PutLe32(Bytes &f, size_t at, uint32_t value) { upgrade_file::PutLe32(f, at, value); }

struct Refusal {
    const char *name;
    std::function<Bytes()> file;
    const char *message;
};

// The offsets follow from the messages the cases expect: 4 holds the type mark, 20 the board
// count, 24 the board table offset, 28 the package count and 32 the package table offset. Within a
// package header, 3 lies in its magic, 16 holds the payload length and 44 the name length. Each
// refusal has to leave the flash, the device's files, the command list and the status exactly as
// they were.
TEST_F(BupfInstall, RefusesADamagedFileBeforeChangingAnything) {
    const auto damaged = [](std::function<void(Bytes &)> damage) {
        return [damage] {
            Bytes f = GoodFile();
            damage(f);
            return f;
        };
    };
    // Builds the good file again for each offset; this works because GoodFile gives the same bytes
    // on every call.
    const auto package = [](size_t i, size_t field) { return upgrade_file::BupfPackageOffset(GoodFile(), i) + field; };
    const Refusal cases[] = {
        {"35 bytes", damaged([](Bytes &f) { f.resize(35); }), "Updata packed err : file too short = 35\n"},
        {"magic", damaged([](Bytes &f) { f[0] = 'X'; }), "Updata packed err : magic = 0x42555058\n"},
        {"no packages", damaged([](Bytes &f) { PutLe32(f, 28, 0); }), "Updata package num err : num = 0\n"},
        {"33 packages", damaged([](Bytes &f) { PutLe32(f, 28, 33); }), "Updata package num err : num = 33\n"},
        {"type mark", damaged([](Bytes &f) { PutLe32(f, 4, 0); }), "Updata package type mark err : mark = 0x0\n"},
        {"no boards", damaged([](Bytes &f) { PutLe32(f, 20, 0); }), "Updata package boardnum  err : num = 0\n"},
        {"257 boards", damaged([](Bytes &f) { PutLe32(f, 20, 257); }), "Updata package boardnum  err : num = 257\n"},
        {"board table past the bytes read", damaged([](Bytes &f) { PutLe32(f, 24, 10236); }),
         "Updata packed err : file too short = 10240\n"},
        {"package table past the bytes read", damaged([](Bytes &f) { PutLe32(f, 32, 10232); }),
         "Updata packed err : file too short = 10240\n"},
        {"package table past a short file",
         [] {
             Bytes f = upgrade_file::Bupf({kBoard}, {{7, Pattern(10, 1)}});
             PutLe32(f, 32, static_cast<uint32_t>(f.size() - 2));
             return f;
         },
         "Updata packed err : file too short = 110\n"},
        {"board not listed", [] { return upgrade_file::Bupf({0x1111, 0x2222}, {{2, Pattern(K, 1)}}); },
         "Updata package boardtype mismatch device [0x3105]\n"},
        {"package magic", damaged([&](Bytes &f) { f[package(1, 3)] = 'T'; }), "package magic err 0x5450502A\n"},
        {"payload too long", damaged([&](Bytes &f) { PutLe32(f, package(1, 16), 0x20000001); }),
         "Updata package len too long 536870913    invalid\n"},
        {"file name past the payload", damaged([&](Bytes &f) { PutLe32(f, package(0, 44), 4 + 16); }),
         "Updata package file path len too long 20  invalid\n"},
        {"partition name past the payload", damaged([&](Bytes &f) { PutLe32(f, package(3, 44), 6); }),
         "Updata package file path len too long 6  invalid\n"},
        {"partition name longer than any partition's",
         damaged([&](Bytes &f) { PutLe32(f, package(2, 44), 64); }),
         "Updata package file path len too long 64  invalid\n"},
        {"one wrong byte in the last payload", damaged([](Bytes &f) { f.back() ^= 1; }), "Package MD5 CHECK FAILED.\n"},
        {"last payload cut short", damaged([](Bytes &f) { f.pop_back(); }), "read file failed ret = 0(0)\n"},
        {"payload without a digest past the end",
         [] {
             Bytes f = upgrade_file::Bupf({kBoard}, {{2, Pattern(100 * K, 1), "", 0, false}});
             f.resize(f.size() - 1);
             return f;
         },
         "Updata package runs past the end of the file: ends at 102500 of 102499\n"},
        {"package header past the end",
         damaged([](Bytes &f) { PutLe32(f, 36 + 8 + 8, static_cast<uint32_t>(f.size() - 20)); }),
         "read failed ret = 20 (0)\n"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // A log per case, so Has sees only the lines this case produced.
        CapturedDefaultLog log;
        EXPECT_EQ(Install(c.file()), -1);
        EXPECT_TRUE(log.Has(c.message));
        EXPECT_TRUE(log.Has("Check brix update package file error.\n"));
        // A refused file never leaves the begun state, and progress stays at 0.
        EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_BEGUN, 0));
        ExpectFlashUntouched();
        // Passes only because Install removes the upgrade file it wrote.
        EXPECT_TRUE(DeviceFiles().empty());
        EXPECT_TRUE(device_.commands.empty() && device_.unmounts.empty());
    }
}

TEST_F(BupfInstall, AcceptsTheLimitsAndWhatHasNoDigestToCheck) {
    // Type 7 packages get installed as nothing here, which keeps the limit cases free of side
    // effects.
    const auto skipped = [](size_t count) {
        return std::vector<BupfPackage>(count, BupfPackage{7, Pattern(10, 3)});
    };
    Bytes unchecked = upgrade_file::Bupf({kBoard}, {{7, Pattern(100, 4), "", 0, false}});
    // Flipping the last payload byte would fail an MD5 check; the file is still accepted, which
    // shows the check is skipped.
    unchecked.back() ^= 1;  // the digest switch is set: no check
    std::vector<uint32_t> boards(256, 0x1111);
    // The device's type is put last among 256 boards, so the whole table must be searched.
    boards.back() = kBoard;
    const std::pair<const char *, Bytes> cases[] = {
        {"one package", upgrade_file::Bupf({kBoard}, skipped(1))},
        {"32 packages", upgrade_file::Bupf({kBoard}, skipped(32))},
        {"256 boards, the device's last", upgrade_file::Bupf(boards, skipped(1))},
        {"digest switch set", unchecked},
        {"only empty payloads", upgrade_file::Bupf({kBoard}, {{3, {}}, {7, {}}})},
    };
    for (const auto &[name, file] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Install(file), 0);
        EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FINISHED, 100));
    }
    // With board type 0, a file listing only 0x1111 is still taken.
    item_.boardType = 0;
    EXPECT_EQ(Install(upgrade_file::Bupf({0x1111}, skipped(1))), 0) << "a device without a board type takes any file";
}

TEST_F(BupfInstall, InstallsFilesAnArchiveAndAWholeFlashImageInOrder) {
    const Bytes config = Pattern(70 * K, 5), archive = Pattern(3 * K, 6), image = Pattern(150 * K, 7);
    const Bytes file = upgrade_file::Bupf({kBoard}, {
        {8, config, "/usr/etc/new.cfg"},
        {9, archive, "ignored.tar.gz"},
        {22, image},
        {3, Pattern(K, 8)},
    }, true);
    // The archive directory is made beside the upgrade file, so the watch looks in the upgrade
    // file's directory. The apostrophe and space in the name test the quoting of every command
    // built from it.
    ArchiveWatch watch(device_, "/tmp/it's here");
    ASSERT_EQ(Install(file, "/tmp/it's here/updatefile"), 0);
    EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FINISHED, 100));

    const std::map<std::string, std::string> files = DeviceFiles();
    EXPECT_EQ(files.at("/usr/etc/new.cfg"), Text(config));
    // The archive's own name, "ignored.tar.gz", plays no part; the bytes go into the tarfileupdate
    // directory.
    EXPECT_EQ(watch.contents, Text(archive)) << "the archive as gunzip found it";
    // The recorder ran nothing: the image stays where it was put.
    EXPECT_EQ(files.at("/dev/update.flash"), Text(image));
    ExpectFlashUntouched();

    // Expected commands quote the archive paths with the same function the installer is expected
    // to use.
    const std::string gz = Common_Shell_Quote(watch.dir + "/tarfileupdate.tar.gz");
    const std::string tar = Common_Shell_Quote(watch.dir + "/tarfileupdate.tar");
    // The order is the install order: the file package needs no command, then the archive is
    // unpacked with its pre and post scripts around the extraction, then the flash image is
    // flashed, and the cfgfiles directory is cleared last.
    const std::vector<std::string> want = {
        "sync",
        "rm /update/update_after /update/update_pre /dev/update_after /dev/update_pre;mkdir -p /dev/deal_update_tmp;",
        "gunzip -f " + gz,
        "cd /;tar -xvf " + tar + " dev/update_pre",
        "cd /;tar -xvf " + tar + " dev/update_after",
        "cd /dev/;tar -xvf " + tar + " update/update_pre;mv /dev/update/update_pre /dev/",
        "cd /dev/;tar -xvf " + tar + " update/update_after;mv /dev/update/update_after /dev/",
        "chmod 777 /dev/update_pre;/dev/update_pre;rm -rf /dev/update_pre",
        "tar -xvf " + tar + " -C /",
        "rm -fr " + gz + " " + tar,
        "chmod 777 /dev/update_after;/dev/update_after;rm /dev/update_after /dev/update_pre",
        "sync",
        "upflash /dev/update.flash;rm /dev/update.flash;",
        "rm -rf /usr/etc/cfgfiles/*",
    };
    EXPECT_EQ(device_.commands, want);
}

// A file package replaces its file whole or not at all: a write cut short
// (here by a file size limit, as by a full file system) leaves the old
// file, and nothing beside it; a replaced file keeps its mode, and a link
// at the name has the file it points at replaced.
TEST_F(BupfInstall, AFilePackageReplacesItsFileWholeOrNotAtAll) {
    namespace fs = std::filesystem;
    // big.cfg gets 70K against a 64K size limit; kept.cfg has mode 0600 that must survive;
    // link.cfg is a relative link to real.cfg.
    fs::create_directories(device_.Path("/usr/etc/pkg"));
    device_.Write("/usr/etc/pkg/big.cfg", "old settings");
    device_.Write("/usr/etc/pkg/kept.cfg", "old");
    fs::permissions(device_.Path("/usr/etc/pkg/kept.cfg"), fs::perms::owner_read | fs::perms::owner_write);
    device_.Write("/usr/etc/pkg/real.cfg", "old");
    fs::create_symlink("real.cfg", device_.Path("/usr/etc/pkg/link.cfg"));
    const Bytes file = upgrade_file::Bupf({kBoard}, {
        {8, Pattern(70 * K, 1), "/usr/etc/pkg/big.cfg"},
        {8, Bytes{'n', 'e', 'w'}, "/usr/etc/pkg/kept.cfg"},
        {8, Bytes{'v', 'i', 'a'}, "/usr/etc/pkg/link.cfg"},
    });
    const std::string path = device_.Path("/tmp/updatefile");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    item_.file = std::fopen(path.c_str(), "rb");

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
    // process; the handler and the limit are restored right after the call.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 64 * K;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Installed directly rather than through Install, so the limit applies only to this call and
    // not to writing the upgrade file.
    const int ret = updateBupf_Upgrade(&item_, path.c_str());
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    // A file package that cannot be written does not fail the whole install.
    EXPECT_EQ(ret, 0);

    const std::map<std::string, std::string> files = DeviceFiles();
    EXPECT_EQ(files.at("/usr/etc/pkg/big.cfg").substr(0, 40), "old settings") << "(its first bytes)";
    // 71680 is 70K, the payload size; 65536 is the 64K limit where the write stopped.
    EXPECT_TRUE(log_.Has("Channel logo /tar write failed : 65536, 71680"));
    EXPECT_EQ(files.at("/usr/etc/pkg/kept.cfg"), "new");
    EXPECT_EQ(fs::status(device_.Path("/usr/etc/pkg/kept.cfg")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(files.at("/usr/etc/pkg/real.cfg"), "via");
    EXPECT_TRUE(fs::is_symlink(device_.Path("/usr/etc/pkg/link.cfg")));
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(device_.Path("/usr/etc/pkg"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    // No temporary file is left beside the replaced ones, even after the failed write.
    EXPECT_EQ(names, (std::vector<std::string>{"big.cfg", "kept.cfg", "link.cfg", "real.cfg"}));
}

// The archive goes into a directory of its own, made fresh for it and
// closed to other users, as a new file only the owner reads: a link
// planted beside the upgrade file where the archive or the tar file would
// go is never followed, and the directory is gone afterwards.
TEST_F(BupfInstall, TheArchiveNeverFollowsALinkAndLeavesNothingBehind) {
    const std::string dir = "/tmp/upload";
    std::filesystem::create_directories(device_.Path(dir));
    device_.Write("/usr/etc/victim", "keep");
    // Links at both names the installer uses for the archive and the unpacked tar, pointing at a
    // file outside the upload directory.
    for (const char *name : {"/tarfileupdate.tar.gz", "/tarfileupdate.tar"}) {
        std::filesystem::create_symlink(device_.Path("/usr/etc/victim"), device_.Path(dir + name));
    }
    const Bytes archive = Pattern(3 * K, 6);
    ArchiveWatch watch(device_, dir);
    ASSERT_EQ(Install(upgrade_file::Bupf({kBoard}, {{9, archive, ""}}), dir + "/updatefile"), 0);

    // The victim keeps its bytes, so neither link was written through.
    EXPECT_EQ(DeviceFiles().at("/usr/etc/victim"), "keep");
    EXPECT_EQ(watch.contents, Text(archive));
    EXPECT_EQ(watch.mode, 0600) << "a regular file only its owner reads";
    EXPECT_EQ(watch.dirMode, 0700);
    // The fresh directory sits in the upgrade file's directory, not beside the links under a fixed
    // name.
    EXPECT_EQ(std::filesystem::path(watch.dir).parent_path(), std::filesystem::path(device_.Path(dir)));
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(device_.Path(dir))) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    // Only the planted links remain, so the installer removed its directory itself; the rm command
    // it issued was only recorded.
    EXPECT_EQ(left, (std::vector<std::string>{"tarfileupdate.tar", "tarfileupdate.tar.gz"})) << "only the links";
}

struct PartitionCase {
    const char *name;
    BupfPackage package;
    int result;
    // Index n of mtdn, matching the partition numbering in SetUp.
    int written;  // the device that holds the payload afterwards, or -1
    const char *message;
};

// The cases map type 1 to mtd0, 2 to mtd3, 4 to mtd4 and 5 to mtd2; type 20 picks a partition by
// name and type 21 by index + 1. Factory, a number of 0 and an empty name are skipped without
// failing, while an unknown name or a number the writer lacks fails the install.
TEST_F(BupfInstall, WritesWholePartitionsByTypeNumberAndNameButNeverFactory) {
    const Bytes data = Pattern(70 * K, 9);
    const PartitionCase cases[] = {
        {"type 1", {1, data}, 0, 0, nullptr},
        {"type 2", {2, data}, 0, 3, nullptr},
        {"type 4", {4, data}, 0, 4, nullptr},
        {"type 5", {5, data}, 0, 2, nullptr},
        {"by name", {20, data, "kernel"}, 0, 2, "#Flash_WriteFileMtd (kernel -> 71686)\n"},
        {"by number", {21, data, "", 4 + 1}, 0, 4, nullptr},
        {"factory by name", {20, data, "FacTory"}, 0, -1, nullptr},
        {"factory by number", {21, data, "", 1 + 1}, 0, -1, nullptr},
        {"no number", {21, data, "", 0}, 0, -1, nullptr},
        {"empty name", {20, data, ""}, 0, -1, nullptr},
        {"unknown name", {20, data, "kern"}, -1, -1, "Write mtd err : UpdataType = 20"},
        {"number past the writer's", {21, data, "", 6 + 1}, -1, -1, "Write mtd err : UpdataType = 21"},
    };
    for (const PartitionCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Images and the command list are reset each case, so every case starts from the same
        // flash.
        for (int n = 0; n < 5; ++n) flash_.SetImage(n, before_[n]);
        device_.commands.clear();
        CapturedDefaultLog log;
        EXPECT_EQ(Install(upgrade_file::Bupf({kBoard}, {c.package})), c.result);
        for (int n = 0; n < 5; ++n) {
            EXPECT_EQ(flash_.Image(n), n == c.written ? Erased(before_[n], data) : before_[n]) << "mtd" << n;
        }
        if (c.message) {
            EXPECT_TRUE(log.Has(c.message));
        }
        // Commands appear only when a partition was written or the install failed; a skipped
        // package runs nothing.
        EXPECT_EQ(!device_.commands.empty(), c.written >= 0 || c.result != 0) << "unmounted before a write";
        EXPECT_EQ(Status(), c.result == 0 ? std::make_pair(UPDATE_TASK_FINISHED, 100)
                                          : std::make_pair(UPDATE_TASK_BEGUN, 0));
    }
}

TEST_F(BupfInstall, AFailedPartitionWriteEndsTheInstallAndLaterPackagesStayUnwritten) {
    const Bytes boot = Pattern(64 * K, 1);
    CapturedDefaultLog log;
    EXPECT_EQ(Install(upgrade_file::Bupf({kBoard}, {
                  {1, boot},
                  {2, Pattern(600 * K, 2)},  // larger than rootfs
                  {8, Pattern(10, 3), "/usr/etc/late.cfg"},
                  {4, Pattern(K, 4)},
              })),
              -1);
    EXPECT_TRUE(log.Has("Write mtd err : UpdataType = 2"));
    EXPECT_TRUE(log.Has("Upgrade brix update package file error.\n"));
    // The boot write before the failure stays; nothing is rolled back.
    EXPECT_EQ(flash_.Image(0), Erased(before_[0], boot));
    EXPECT_EQ(flash_.Image(3), before_[3]) << "refused before its erase";
    EXPECT_EQ(flash_.Image(4), before_[4]);
    // The file package after the failed partition is never reached.
    EXPECT_FALSE(device_.Exists("/usr/etc/late.cfg"));
    EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_BEGUN, 0));
}

TEST_F(BupfInstall, TheArchiveGoesToRootWithoutADirectoryAndIsRemovedWhenCutShort) {
    // A file name without a directory of its own puts the archive in "/root";
    // an archive that cannot be written whole is removed and not unpacked.
    const std::string path = device_.Path("/dev/updatefile");
    const Bytes file = upgrade_file::Bupf({kBoard}, {{9, Pattern(10, 1), ""}, {8, Pattern(5, 2), "/no/dir/x"}});
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    {
        ArchiveWatch watch(device_, "/root");
        item_.file = std::fopen(path.c_str(), "rb");
        // "updatefile" has no directory part, so the archive directory goes under "/root".
        EXPECT_EQ(updateBupf_Upgrade(&item_, "updatefile"), 0);
        EXPECT_EQ(std::filesystem::path(watch.dir).parent_path(), std::filesystem::path(device_.Path("/root")));
        EXPECT_EQ(watch.contents, Text(Pattern(10, 1)));
        // The archive directory was removed after unpacking, leaving /root empty.
        EXPECT_TRUE(std::filesystem::is_empty(device_.Path("/root")));
    }

    // Without "/root" the archive's directory cannot be made.
    std::filesystem::remove_all(device_.Path("/root"));
    device_.commands.clear();
    std::fclose(item_.file);
    item_.file = std::fopen(path.c_str(), "rb");
    CapturedDefaultLog log;
    EXPECT_EQ(updateBupf_Upgrade(&item_, "updatefile"), 0);
    // The mkdtemp-style template is logged unfilled, which shows the directory was never created.
    const std::string archive = device_.Path("/root/tarfileupdate.XXXXXX/tarfileupdate.tar.gz");
    EXPECT_TRUE(log.Has("open file failed [" + archive + "]\n"));
    EXPECT_TRUE(log.Has("Channel logo /tar write failed : 0, 10"));
    EXPECT_TRUE(log.Has("open file failed [" + device_.Path("/no/dir/x") + "]\n"));
    EXPECT_TRUE(log.Has("Channel logo /tar write failed : 0, 5"));
    // Only the cleanup of the unwritten archive and two syncs are run; no gunzip follows an
    // archive that was cut short.
    const std::vector<std::string> want = {"rm -fr " + Common_Shell_Quote(archive), "sync", "sync"};
    EXPECT_EQ(device_.commands, want);
    // Neither failed package fails the install.
    EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FINISHED, 100));
}

TEST_F(BupfInstall, APathTooLongForTheArchiveIsRefusedBeforeAnythingIsWritten) {
    // 240 characters of directory leave no room for the archive path under the length limit, even
    // though this file has no archive package at all.
    const std::string dir = "/tmp/" + std::string(240, 'd');
    CapturedDefaultLog log;
    EXPECT_EQ(Install(upgrade_file::Bupf({kBoard}, {{8, Pattern(10, 1), "/usr/etc/a"}}), dir + "/updatefile"), -1);
    EXPECT_TRUE(log.Has("Check brix update package file error.\n"));
    EXPECT_TRUE(device_.commands.empty());
    EXPECT_FALSE(device_.Exists("/usr/etc/a"));
}

TEST_F(BupfInstall, ProgressSeenFromAnotherThreadNeverFallsAndReaches100OnlyAtTheEnd) {
    const Bytes file = upgrade_file::Bupf({kBoard}, {
        {8, Pattern(900 * K, 1), "/usr/etc/a.bin"},
        {9, Pattern(300 * K, 2), ""},
        {2, Pattern(400 * K, 5)},
        {22, Pattern(600 * K, 3)},
        {20, Pattern(200 * K, 6), "kernel"},
        {8, Pattern(500 * K, 4), "/usr/etc/b.bin"},
    });
    // Atomic, so the polling loop sees the installer thread finish.
    std::atomic<bool> done{false};
    std::thread installer([&] {
        EXPECT_EQ(Install(file), 0);
        done = true;
    });
    int last = 0;
    while (!done) {
        int state = 0, progress = 0;
        updateBupf_GetUpgradeStatus(&state, &progress);
        EXPECT_GE(progress, last);
        // 100 may be reported only once the state is finished; a package that is over must not
        // round up to 100 early.
        EXPECT_TRUE(progress < 100 || state == UPDATE_TASK_FINISHED) << progress << " in state " << state;
        last = progress;
        std::this_thread::yield();
    }
    installer.join();
    EXPECT_EQ(Status(), std::make_pair(UPDATE_TASK_FINISHED, 100));
}

TEST(BupfProgress, ComesFromTheStageOrTheFlashWriterAndReaches100OnlyWhenFinished) {
    struct Case {
        const char *name;
        uint32_t total, current, updated;
        int archivePhase, stage, stagePercent;
        uint32_t flashBytes;
        int finished;
        BupfProgress want;
    };
    // Worked numbers: a current package of 500 out of 1000 with 375 flash bytes written gives 375
    // / 1000, truncated to 37. In the last case, 0x7FFFFFF0 + 0x40000000 over 0xFFFFFFF0 is just
    // under 0.75, so 74; the products need more than 32 bits. With everything counted and the
    // install not over, progress is held at 99.
    const Case cases[] = {
        {"nothing checked yet", 0, 0, 0, 0, 0, 0, 0, 0, {UPDATE_TASK_BEGUN, 0}},
        {"nothing to count, not over", 0, 0, 0, 1, 4, 0, 0, 0, {UPDATE_TASK_BEGUN, 0}},
        {"nothing to count, over", 0, 0, 0, 0, 0, 0, 0, 1, {UPDATE_TASK_FINISHED, 100}},
        {"half the total written three quarters", 1000, 500, 0, 0, 0, 0, 375, 0, {UPDATE_TASK_WORKING, 37}},
        {"archive started", 1000, 400, 200, 1, 1, 0, 0, 0, {UPDATE_TASK_WORKING, 20}},
        {"archive copying", 1000, 400, 200, 1, 2, 0, 0, 0, {UPDATE_TASK_WORKING, 20}},
        {"archive unpacking", 1000, 400, 200, 1, 2, 50, 0, 0, {UPDATE_TASK_WORKING, 26}},
        {"archive unpacked", 1000, 400, 200, 1, 3, 0, 0, 0, {UPDATE_TASK_WORKING, 32}},
        {"archive done", 1000, 400, 200, 1, 4, 0, 0, 0, {UPDATE_TASK_WORKING, 48}},
        {"all counted, an empty package still to go", 1000, 0, 1000, 0, 0, 0, 0, 0, {UPDATE_TASK_WORKING, 99}},
        {"sizes past 32 bits in the products", 0xFFFFFFF0, 0x80000000, 0x7FFFFFF0, 0, 0, 0, 0x40000000, 0,
         {UPDATE_TASK_WORKING, 74}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BupfUpdateStatus s;
        s.totalSize = c.total;
        s.currentSize = c.current;
        s.updatedSize = c.updated;
        s.archivePhase = c.archivePhase;
        s.stage = c.stage;
        s.stagePercent = c.stagePercent;
        s.finished = c.finished;
        const BupfProgress got = bupf_ComputeProgress(s, c.flashBytes);
        EXPECT_EQ(got.state, c.want.state);
        EXPECT_EQ(got.progress, c.want.progress);
    }
}

TEST(BupfStatus, RefusesAnEmptyPointer) {
    int state = 0;
    // Either pointer being null is refused.
    EXPECT_EQ(updateBupf_GetUpgradeStatus(&state, nullptr), -1);
    EXPECT_EQ(updateBupf_GetUpgradeStatus(nullptr, &state), -1);
}

}  // namespace
