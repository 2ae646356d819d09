// Slot layouts: the installers against a simulated chip with an "app" /
// "app_b" pair and the boot loader's environment in a partition of its
// own, read and written by the real fw_printenv and fw_setenv. Whole
// images and the environment's bytes are compared after every install.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/shell.h"
#include "common/test_support.h"
#include "device/device_recorder.h"
#include "upgrade/fail_reason.h"
#include "upgrade/installers.h"
#include "upgrade/mtd_map.h"
#include "upgrade/sim_flash_fixture.h"
#include "upgrade/slots.h"
#include "upgrade/update_server.h"
#include "upgrade/upgrade_file_builder.h"

namespace {

using upgrade_file::Bytes;
using upgrade_file::Pattern;

constexpr uint32_t K = 1024;
// The board that every BUPF here is built for, also set as item_.boardType. The RPUF files carry
// 0xA31C, the BoardNumber written into factory.ini.
constexpr uint32_t kBoard = 0x3105;
// mtd numbers of the partitions. From their sizes, the linear addresses are app at 384 KiB, config
// at 896 KiB, app_b at 1408 KiB, and env at 1920 KiB.
constexpr int kApp = 2, kConfig = 3, kAppB = 4, kEnv = 5;
constexpr int kParts = 6;

// Probes the shell for fw_setenv. SetUp skips every slot test when it is absent, since the
// environment is written and read by the real tools.
bool HaveEnvTools() { return std::system("command -v fw_setenv >/dev/null 2>&1") == 0; }

// mtd0 boot | mtd1 kernel | mtd2 app | mtd3 config | mtd4 app_b | mtd5 env (two copies)
class SlotInstall : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveEnvTools()) GTEST_SKIP() << "fw_setenv (libubootenv-tool) is not installed";
        flash_.Nor(0, "boot", 128 * K, 64 * K);
        flash_.Nor(1, "kernel", 256 * K, 64 * K);
        flash_.Nand(kApp, "app", 512 * K, 128 * K, 2 * K);
        flash_.Nand(kConfig, "config", 512 * K, 128 * K, 2 * K);
        flash_.Nand(kAppB, "app_b", 512 * K, 128 * K, 2 * K);
        flash_.Nor(kEnv, "env", 128 * K, 64 * K);
        flash_.Create();
        // Only mtd0 to mtd4 get patterns. The environment stays erased until SetEnv writes it, and
        // before_ has no entry for kEnv.
        for (int n = 0; n < kEnv; ++n) {
            before_[n] = Pattern(flash_.Image(n).size(), 30 + n);
            flash_.SetImage(n, before_[n]);
        }
        config_ = flash_.Root() + "/fw_env.config";
        const std::string env = SimFlash_ImagePath(kEnv);
        // Two copies of the environment in the one image, at 0x0 and 0x10000, each 64 KiB with a
        // 64 KiB sector. These are the two halves the first test compares.
        std::ofstream(config_) << env << " 0x0 0x10000 0x10000\n" << env << " 0x10000 0x10000 0x10000\n";
        update_slot_SetEnvConfig(config_.c_str());
        // Forgetting drops any slot state loaded from an earlier environment, so the next install
        // reads this one.
        update_slot_Forget();
        rpuf_ForgetMtdTable();
        std::ofstream(flash_.Root() + "/factory.ini") << "BoardNumber=0xA31C\n";
        item_.boardType = kBoard;
    }
    // Closes the stream the last Install opened and clears the global env config and slot state,
    // which would otherwise reach the next test.
    void TearDown() override {
        if (item_.file) std::fclose(item_.file);
        update_slot_SetEnvConfig(nullptr);
        update_slot_Forget();
        rpuf_ForgetMtdTable();
    }

    // A fresh environment holding vars ("name=value" lines), as the
    // factory would write it.
    void SetEnv(const std::string &vars) {
        // The defaults file supplies bootdelay=1, which the first test expects an install to keep.
        // The image is erased first, so fw_setenv starts from no valid copy.
        const std::string defaults = flash_.Root() + "/defenv", script = flash_.Root() + "/script";
        std::ofstream(defaults) << "bootdelay=1\n";
        std::ofstream(script) << vars;
        flash_.SetImage(kEnv, Bytes(128 * K, 0xFF));
        const std::string command = "fw_setenv -c " + config_ + " -f " + defaults + " -s " + script;
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::map<std::string, std::string> Env() const {
        char out[1024] = {};
        const char *argv[] = {"fw_printenv", "-c", config_.c_str(), nullptr};
        // Output is capped at 1023 characters by the buffer. Each line is split at its first '=',
        // and lines without one are skipped.
        EXPECT_EQ(Common_Exe_Argv(argv, 0, 10000, out, sizeof out), 0);
        std::map<std::string, std::string> vars;
        std::string text(out);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            const size_t eq = line.find('=');
            if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
            at = end + 1;
        }
        return vars;
    }
    int Install(const Bytes &file, bool rpuf = false) {
        // The update file goes to the device recorder's path for /dev/updatefile. The installers
        // read through item_.file, which is reopened here after closing the previous one.
        const std::string path = device_.Path("/dev/updatefile");
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
        if (item_.file) std::fclose(item_.file);
        item_.file = std::fopen(path.c_str(), "rb");
        // RPUF installs call updateRpu_Begin before updateRpu_Upgrade; BUPF installs call the
        // package installer directly. Both return 0 on success and -1 on failure, as the tests
        // expect.
        if (rpuf) updateRpu_Begin();
        return rpuf ? updateRpu_Upgrade(&item_, path.c_str()) : updateBupf_Upgrade(&item_, path.c_str());
    }
    // The expected image after data is written at the start of an erased partition. For example,
    // Written(70 KiB of data, 512 KiB) is the data followed by 442 KiB of 0xFF, so the whole
    // partition is erased, not just the written part.
    static Bytes Written(const Bytes &data, size_t size) {
        Bytes image(size, 0xFF);
        std::copy(data.begin(), data.end(), image.begin());
        return image;
    }

    // flash_ comes first so that TIDE_SIM_ROOT is set before device_ and log_ are built.
    SimFlashFixture flash_;
    DeviceRecorder device_;
    CapturedDefaultLog log_;
    UpdateServerItem item_;
    std::map<int, Bytes> before_;
    std::string config_;
};

struct SlotCase {
    const char *name;
    const char *env;                    // before the install
    // A partition is named either by name, or by an empty name plus a number; the number cases
    // pass kApp + 1 and kAppB + 1.
    upgrade_file::BupfPackage package;  // data filled in below
    int written;                        // the device that holds the payload after
    const char *bootSlot;               // boot_slot after; null: the environment unchanged
};

// From each environment, the install must write the slot that is not running, or the named
// partition if it is in no pair, and leave every other image alone. For a pair, it must set
// boot_slot, upgrade_available, bootcount and bootlimit together and drop rollback.
TEST_F(SlotInstall, WritesTheSlotThatDoesNotRunAndArmsTheBootLoaderInOneWrite) {
    const Bytes data = Pattern(70 * K, 7);
    const SlotCase cases[] = {
        {"a runs, app by name", "boot_slot=a\nrollback=b\n", {20, data, "app"}, kAppB, "b"},
        {"a runs, app_b by name", "boot_slot=a\n", {20, data, "app_b"}, kAppB, "b"},
        {"b runs, app by name", "boot_slot=b\nbootlimit=3\n", {20, data, "app"}, kApp, "a"},
        {"b runs, app_b by name", "boot_slot=b\n", {20, data, "app_b"}, kApp, "a"},
        {"no boot_slot is slot a", "", {20, data, "app"}, kAppB, "b"},
        {"a runs, app by number", "boot_slot=a\n", {21, data, "", kApp + 1}, kAppB, "b"},
        {"b runs, app_b by number", "boot_slot=b\n", {21, data, "", kAppB + 1}, kApp, "a"},
        {"a partition in no pair", "boot_slot=b\n", {20, data, "config"}, kConfig, nullptr},
    };
    for (const SlotCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (int n = 0; n < kEnv; ++n) flash_.SetImage(n, before_[n]);
        SetEnv(c.env);
        // Forgotten after SetEnv so the running slot is read from this case's environment, since
        // slot state loaded earlier would otherwise still stand.
        update_slot_Forget();
        const Bytes envBefore = flash_.Image(kEnv);
        ASSERT_EQ(Install(upgrade_file::Bupf({kBoard}, {c.package})), 0);
        for (int n = 0; n < kEnv; ++n)
            EXPECT_EQ(flash_.Image(n), n == c.written ? Written(data, before_[n].size()) : before_[n]) << "mtd" << n;
        if (!c.bootSlot) {
            EXPECT_EQ(flash_.Image(kEnv), envBefore);
            continue;
        }
        const auto env = Env();
        EXPECT_EQ(env.at("boot_slot"), c.bootSlot);
        EXPECT_EQ(env.at("upgrade_available"), "1");
        EXPECT_EQ(env.at("bootcount"), "0");
        EXPECT_EQ(env.at("bootlimit"), std::to_string(UPDATE_SLOT_BOOT_LIMIT));
        EXPECT_EQ(env.count("rollback"), 0u) << "an install forgets the last rollback";
        EXPECT_EQ(env.at("bootdelay"), "1") << "other variables stay";
        // One write: of the two copies, only the one that was older changed.
        const Bytes after = flash_.Image(kEnv);
        // The halves are split at 64 KiB to match the two offsets in fw_env.config.
        const bool firstChanged = !std::equal(after.begin(), after.begin() + 64 * K, envBefore.begin());
        const bool secondChanged = !std::equal(after.begin() + 64 * K, after.end(), envBefore.begin() + 64 * K);
        EXPECT_NE(firstChanged, secondChanged);
    }
}

TEST_F(SlotInstall, AFailedOrRefusedInstallLeavesTheEnvironmentAndTheRunningSlotAlone) {
    SetEnv("boot_slot=a\n");
    const Bytes envBefore = flash_.Image(kEnv);
    // The second package is larger than its partition: the install fails
    // after app_b was written.
    EXPECT_EQ(Install(upgrade_file::Bupf({kBoard}, {{20, Pattern(64 * K, 1), "app"},
                                                    {20, Pattern(600 * K, 2), "config"}})),
              -1);
    // The first package went to app_b, but the environment still boots slot a, and the running app
    // partition is unchanged.
    EXPECT_EQ(flash_.Image(kEnv), envBefore);
    EXPECT_EQ(flash_.Image(kApp), before_[kApp]);
    std::map<int, Bytes> now;
    // A snapshot after the failure: app_b now holds the partial install, and the refused attempts
    // below must leave exactly this.
    for (int n = 0; n < kEnv; ++n) now[n] = flash_.Image(n);

    // A raw image part inside a pair is refused before anything is erased,
    // whichever member it addresses. Linear addresses: app at 384 KiB,
    // config at 896 KiB, app_b at 1408 KiB.
    for (uint32_t at : {384u, 1408u, 1408u + 384u}) {
        CapturedDefaultLog log;
        update_reason_TaskBegin();
        EXPECT_EQ(Install(upgrade_file::Rpuf({0xA31C}, {{at, 128, Pattern(4 * K, 3)}}), true), -1);
        EXPECT_TRUE(log.Has("raw images cannot address a slot layout, use a package file naming the partition\n")) << at;
        EXPECT_NE(std::string(update_reason_TaskText()).find("raw images cannot address a slot layout"), std::string::npos)
            << update_reason_TaskText();
    }
    // Nor a whole-flash image, which would write over both slots.
    {
        CapturedDefaultLog log;
        device_.commands.clear();
        update_reason_TaskBegin();
        // The check for a whole-flash image happens before any device is created or command run,
        // so neither /dev/update.flash nor a recorded command may appear.
        EXPECT_EQ(Install(upgrade_file::Bupf({kBoard}, {{22, Pattern(4 * K, 5)}})), -1);
        EXPECT_NE(std::string(update_reason_TaskText()).find("whole-flash image, which cannot be installed on a slot layout"),
                  std::string::npos)
            << update_reason_TaskText();
        EXPECT_FALSE(device_.Exists("/dev/update.flash"));
        EXPECT_TRUE(device_.commands.empty());
    }
    for (int n = 0; n < kEnv; ++n) EXPECT_EQ(flash_.Image(n), now[n]) << "mtd" << n;
    EXPECT_EQ(flash_.Image(kEnv), envBefore);
    // One outside the pairs is written as on any layout, without a word to
    // the boot loader.
    const uint32_t configKiB = 896;
    // Config at 896 KiB is in no pair. The expected image shows one 128 KiB block erased and 4 KiB
    // written, then 124 KiB of 0xFF and the old pattern for the remaining 384 KiB.
    EXPECT_EQ(Install(upgrade_file::Rpuf({0xA31C}, {{configKiB, 128, Pattern(4 * K, 4)}}), true), 0);
    EXPECT_EQ(flash_.Image(kConfig), [&] {
        Bytes image = before_[kConfig];
        std::fill(image.begin(), image.begin() + 128 * K, 0xFF);
        const Bytes data = Pattern(4 * K, 4);
        std::copy(data.begin(), data.end(), image.begin());
        return image;
    }());
    EXPECT_EQ(flash_.Image(kEnv), envBefore);
}

TEST_F(SlotInstall, AnUnreadableEnvironmentRefusesEveryPackageFileFailingClosed) {
    // Both copies are erased, so the environment cannot be read. The package is refused before any
    // slot is written, and the environment stays erased.
    flash_.SetImage(kEnv, Bytes(128 * K, 0xFF));  // never written: no valid copy, no default
    CapturedDefaultLog log;
    EXPECT_EQ(Install(upgrade_file::Bupf({kBoard}, {{20, Pattern(64 * K, 1), "app"}})), -1);
    EXPECT_TRUE(log.Has("): no slot is written.\n"));
    for (int n = 0; n < kEnv; ++n) EXPECT_EQ(flash_.Image(n), before_[n]) << "mtd" << n;
    EXPECT_EQ(flash_.Image(kEnv), Bytes(128 * K, 0xFF));
}

TEST_F(SlotInstall, TheRunningSlotIsTheOneFoundAtStartEvenAfterAnInstallArmedTheOther) {
    SetEnv("boot_slot=a\n");
    const Bytes first = Pattern(64 * K, 5), second = Pattern(64 * K, 6);
    // There is no update_slot_Forget between the two installs, so the second still takes slot a as
    // running and writes app_b again, although the environment already says b.
    ASSERT_EQ(Install(upgrade_file::Bupf({kBoard}, {{20, first, "app"}})), 0);
    ASSERT_EQ(Install(upgrade_file::Bupf({kBoard}, {{20, second, "app"}})), 0);
    EXPECT_EQ(flash_.Image(kApp), before_[kApp]) << "slot a runs until the reboot";
    EXPECT_EQ(flash_.Image(kAppB), Written(second, 512 * K));
    EXPECT_EQ(Env().at("boot_slot"), "b");
}

TEST_F(SlotInstall, ATrialIsConfirmedOnceAndARollbackIsReported) {
    // upgrade_available=1 marks a trial boot of slot b. Confirm clears it and bootcount but keeps
    // boot_slot; the equal image after a second Confirm shows that nothing was written again.
    SetEnv("boot_slot=b\nupgrade_available=1\nbootcount=2\nbootlimit=3\n");
    ASSERT_EQ(update_slot_Load(), 0);
    UpdateSlotState state = update_slot_State();
    EXPECT_TRUE(state.layout && state.readable && state.trial);
    EXPECT_EQ(state.active, 'b');
    ASSERT_EQ(update_slot_Confirm(), 0);
    auto env = Env();
    EXPECT_EQ(env.at("upgrade_available"), "0");
    EXPECT_EQ(env.at("bootcount"), "0");
    EXPECT_EQ(env.at("boot_slot"), "b");
    EXPECT_FALSE(update_slot_State().trial);
    const Bytes confirmed = flash_.Image(kEnv);
    EXPECT_EQ(update_slot_Confirm(), 0);
    EXPECT_EQ(flash_.Image(kEnv), confirmed) << "confirmed once";

    // What the boot loader leaves after giving up on slot b.
    SetEnv("boot_slot=a\nupgrade_available=0\nbootcount=0\nbootlimit=3\nrollback=b\n");
    // Forgotten so Load rereads the new environment; rollback=b is then reported as rolledBack,
    // with a as the active slot.
    update_slot_Forget();
    ASSERT_EQ(update_slot_Load(), 0);
    state = update_slot_State();
    EXPECT_EQ(state.active, 'a');
    EXPECT_FALSE(state.trial);
    EXPECT_EQ(state.rolledBack, 'b');
    EXPECT_EQ(state.bootLimit, 3);
}

// app_c and b do not pair with app, so there is no slot layout. The env config path does not
// exist, so the 0 returns show that no call here needed the environment: targets and names come
// back unchanged, and Arm does nothing.
TEST(SlotLayout, WithoutAPairNothingAsksForTheEnvironment) {
    SimFlashFixture flash;
    flash.Nand(0, "app", 256 * K, 128 * K, 2 * K);
    flash.Nand(1, "app_c", 256 * K, 128 * K, 2 * K);
    flash.Nand(2, "b", 256 * K, 128 * K, 2 * K);
    flash.Create();
    update_slot_SetEnvConfig("/nonexistent/fw_env.config");
    update_slot_Forget();
    EXPECT_EQ(update_slot_Load(), 0);
    EXPECT_FALSE(update_slot_State().layout);
    EXPECT_EQ(update_slot_TargetNumber(0), 0);
    char name[16];
    EXPECT_STREQ(update_slot_TargetName("app", name, sizeof name), "app");
    EXPECT_FALSE(update_slot_IsMember(0));
    EXPECT_EQ(update_slot_Arm(), 0);
    // Reset by hand because this plain test has no TearDown to clear the global config and slot
    // state.
    update_slot_SetEnvConfig(nullptr);
    update_slot_Forget();
}

}  // namespace
