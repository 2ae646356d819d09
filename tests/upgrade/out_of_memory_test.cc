// Both installers with the allocator failing at every allocation in turn,
// on the simulated flash: a run that fails in the checks leaves every
// partition as it was; a run that fails later leaves each partition either
// as it was or as the whole install leaves it, never half-written; no run
// leaks; and once memory suffices the install is the one made without
// failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/alloc_failure.h"
#include "common/test_support.h"
#include "device/device_recorder.h"
#include "upgrade/bupf_status.h"
#include "upgrade/installers.h"
#include "upgrade/mtd_map.h"
#include "upgrade/sim_flash_fixture.h"
#include "upgrade/update_server.h"
#include "upgrade/upgrade_file_builder.h"

namespace {

using upgrade_file::Bytes;
using upgrade_file::Pattern;

constexpr uint32_t K = 1024;
constexpr int kPartitions = 3;

// mtd0 boot (NOR) | mtd1 kernel (NOR) | mtd2 app (NAND, block 1 bad)
class InstallerOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        flash_.Nor(0, "boot", 128 * K, 64 * K);
        flash_.Nor(1, "kernel", 128 * K, 64 * K);
        flash_.Nand(2, "app", 512 * K, 128 * K, 2 * K).badBlocks = {128 * K};
        flash_.Create();
        for (int n = 0; n < kPartitions; ++n) before_[n] = Pattern(flash_.Image(n).size(), 30 + n);
        std::ofstream(flash_.Root() + "/factory.ini") << "BoardNumber=0x3105\n";
        std::filesystem::create_directories(device_.Path("/usr/etc/cfgfiles"));
    }
    void TearDown() override { Close(); }

    void Restore() {
        for (int n = 0; n < kPartitions; ++n) flash_.SetImage(n, before_[n]);
        flash_.Spec(2).badBlocks = {128 * K};
        flash_.WriteDescription();
        rpuf_ForgetMtdTable();
    }
    void Close() {
        if (item_.file) std::fclose(item_.file);
        item_.file = nullptr;
    }
    // Puts the file where the agent fetches it and opens it for the task.
    std::string Stage(const Bytes &file) {
        const std::string path = device_.Path("/dev/updatefile");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
        Close();
        item_.file = std::fopen(path.c_str(), "rb");
        item_.boardType = 0x3105;
        return path;
    }
    std::string Since(size_t from) const {
        std::string text;
        for (size_t i = from; i < log_.Lines().size(); ++i) text += log_.Lines()[i];
        return text;
    }
    std::map<int, Bytes> Images() const {
        std::map<int, Bytes> images;
        for (int n = 0; n < kPartitions; ++n) images[n] = flash_.Image(n);
        return images;
    }

    // The install made without failures, then the same with the allocator
    // failing after 0, 1, 2, ... allocations.
    void FailEverywhere(const Bytes &file, const std::function<int(const std::string &)> &install,
                        const char *checkFailed) {
        Restore();
        ASSERT_EQ(install(Stage(file)), 0);
        const std::map<int, Bytes> after = Images();
        for (int n = 0; n < kPartitions; ++n) ASSERT_NE(after.at(n), before_[n]) << "mtd" << n << " is written";

        std::map<int, Bytes> last;
        size_t logFrom = 0;
        int needed = FailAtEveryAllocation(
            [&](int failAfter) {
                Common_Memory_FailAfter(-1);
                Restore();
                const std::string path = Stage(file);
                logFrom = log_.Lines().size();
                Common_Memory_FailAfter(failAfter);
                const int rc = install(path);
                Common_Memory_FailAfter(-1);
                Close();
                last = Images();
                return rc == 0;
            },
            [&](int failAfter) {
                SCOPED_TRACE("failing after " + std::to_string(failAfter) + " allocations");
                bool inChecks = false;
                for (size_t i = logFrom; i < log_.Lines().size(); ++i)
                    inChecks = inChecks || log_.Lines()[i].find(checkFailed) != std::string::npos;
                for (int n = 0; n < kPartitions; ++n) {
                    if (inChecks) {
                        EXPECT_EQ(last[n], before_[n]) << "mtd" << n << " changed by a refused file";
                    } else {
                        EXPECT_TRUE(last[n] == before_[n] || last[n] == after.at(n)) << "mtd" << n << " half-written" << Since(logFrom);
                    }
                }
            });
        EXPECT_GT(needed, 0);
        EXPECT_EQ(last, after);
    }

    SimFlashFixture flash_;
    DeviceRecorder device_;
    CapturedDefaultLog log_;
    UpdateServerItem item_;
    std::map<int, Bytes> before_;
};

TEST_F(InstallerOutOfMemory, RpufIsCheckedAndWrittenWholeOrNotAtAll) {
    const Bytes file = upgrade_file::Rpuf({0x3105}, {
        {0, 128, Pattern(100 * K, 1)},        // boot, two blocks
        {128, 64, Pattern(64 * K, 2)},        // kernel's first block
        {256, 384, Pattern(300 * K, 3)},      // app around its bad block
    });
    FailEverywhere(file, [&](const std::string &path) {
        updateRpu_Begin();
        return updateRpu_Upgrade(&item_, path.c_str());
    }, "Check rpu upgrade file failed.\n");
}

TEST_F(InstallerOutOfMemory, BupfIsCheckedAndWrittenWholeOrNotAtAll) {
    const Bytes file = upgrade_file::Bupf({0x3105}, {
        {20, Pattern(70 * K, 4), "boot"},
        {20, Pattern(3 * K, 5), "kernel"},
        {20, Pattern(200 * K, 6), "app"},
    });
    FailEverywhere(file, [&](const std::string &path) {
        const int rc = updateBupf_Upgrade(&item_, path.c_str()) < 0 ? -1 : 0;
        // The status record keeps its lock for progress readers until the
        // next install; released here so that runs compare like for like.
        Common_Memory_FailAfter(-1);
        bupf_ResetStatus(false);
        return rc;
    }, "Check brix update package file error.\n");
}

}  // namespace
