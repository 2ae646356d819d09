/*
 * Holds the process's single BUPF install record and turns its counters into a state and a
 * percentage for progress queries. bupf_ResetStatus clears the record and can recreate its lock.
 * bupf_ComputeProgress counts stage shares while an archive is handled, and otherwise the flash
 * writer's bytes. The getter asks the flash writer only while flashing and keeps the reported
 * percentage from falling, through shown.
 */
#include "upgrade/bupf_status.h"

#include <algorithm>

#include "common/log.h"
#include "upgrade/flash_writer.h"
#include "upgrade/installers.h"
#include "upgrade/update_server.h"

namespace {

constexpr uint64_t kFullPercent = 100;
constexpr int kWorkingCap = 99;  // 100 belongs to the finished state

BupfUpdateStatus g_status;

// A package's share of its own size, in per cent, by its stage.
uint64_t stageShare(int stage, int percent) {
    const uint64_t p = static_cast<uint64_t>(std::max(percent, 0));
    switch (stage) {
        case BUPF_STAGE_COPYING: return std::max<uint64_t>(p * 3 / 10, 1);
        // Copying spans 1–30, unpacked 31–70 and done 71–100; for example, unpacked at 50 gives
        // 50*4/10 + 30 = 50.
        case BUPF_STAGE_UNPACKED: return std::max<uint64_t>(p * 4 / 10, 1) + 30;
        case BUPF_STAGE_DONE: return std::max<uint64_t>(p * 3 / 10, 1) + 70;
        default: return 0;
    }
}

}  // namespace

BupfUpdateStatus &bupf_Status() { return g_status; }

int bupf_ResetStatus(bool makeLock) {
    BupfUpdateStatus &s = g_status;
    if (s.lock) Common_Lock_Destroy(&s.lock);
    s.fileUp = 0;
    s.archivePhase = 0;
    s.stage = 0;
    s.stagePercent = 0;
    s.totalSize = 0;
    s.currentSize = 0;
    s.updatedSize = 0;
    s.finished = 0;
    s.shown = 0;
    std::fill(std::begin(s.tarPath), std::end(s.tarPath), '\0');
    s.resetConfig = 0;
    std::fill(std::begin(s.packageOffsets), std::end(s.packageOffsets), 0u);
    s.packageCount = 0;
    s.boardType = 0;
    s.file = nullptr;
    if (makeLock && Common_Lock_Create(&s.lock, "BupfUpdate_lock") != 0) return -1;
    return 0;
}

BupfProgress bupf_ComputeProgress(const BupfUpdateStatus &s, uint32_t flashBytes) {
    if (s.finished.load()) return {UPDATE_TASK_FINISHED, 100};
    const uint64_t total = s.totalSize.load();
    if (total == 0) return {UPDATE_TASK_BEGUN, 0};
    const uint64_t updated = s.updatedSize.load();
    uint64_t percent;
    if (s.archivePhase.load() == 1) {
        const uint64_t share = stageShare(s.stage.load(), s.stagePercent.load());
        // With total 1000, updated 400, current 200 and share 50, this gives (40000 + 10000) /
        // 1000 = 50.
        percent = (updated * kFullPercent + share * s.currentSize.load()) / total;
    } else {
        percent = (updated + flashBytes) * kFullPercent / total;
    }
    // Capped at 99 so that only the finished state reports 100.
    return {UPDATE_TASK_WORKING, static_cast<int>(std::min<uint64_t>(percent, kWorkingCap))};
}

int updateBupf_GetUpgradeStatus(int *state, int *progress) {
    if (!state || !progress) {
        LOG_ERROR("Input parameters BUFFER IS NULL.\n");
        return -1;
    }
    const BupfUpdateStatus &s = g_status;
    uint32_t flashBytes = 0;
    // Flash bytes count only outside the archive phase, so the flash writer is asked only then.
    if (!s.finished.load() && s.totalSize.load() != 0 && s.archivePhase.load() == 0) {
        flashBytes = Zorv_update_Flash_GetEWStatus();
        LOG_DEBUG("UpdatedSize=%u, TotalUpdateSize=%u.\n", s.updatedSize.load(), s.totalSize.load());
    }
    BupfProgress p = bupf_ComputeProgress(s, flashBytes);
    if (p.state == UPDATE_TASK_WORKING) {
        int before = g_status.shown.load();
        // A failed exchange reloads before, and the loop raises shown only while the new value is
        // higher.
        while (before < p.progress && !g_status.shown.compare_exchange_weak(before, p.progress)) {
        }
        // If another reader already showed more, that figure is reported.
        if (before > p.progress) p.progress = before;
    }
    *state = p.state;
    *progress = p.progress;
    return 0;
}
