// The one BUPF install status of the process: what the installer has
// checked and done so far, and the progress other threads compute from it
// without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "common/thread.h"
#include "upgrade/bupf_format.h"

inline constexpr int BUPF_TAR_PATH_SIZE = 256;  // terminator included
// The archive of a type 9 package is written, as BUPF_TAR_NAME, into a
// directory made for it (mkdtemp, from BUPF_TAR_DIR) beside the upgrade
// file; gunzip leaves BUPF_TAR_UNPACKED_NAME there.
inline constexpr const char *BUPF_TAR_DIR = "tarfileupdate.XXXXXX";
inline constexpr const char *BUPF_TAR_NAME = "tarfileupdate.tar.gz";
inline constexpr const char *BUPF_TAR_UNPACKED_NAME = "tarfileupdate.tar";

// Stages of a file, archive or whole-flash package.
inline constexpr int BUPF_STAGE_STARTED = 1;
inline constexpr int BUPF_STAGE_COPYING = 2;    // then unpacking, for an archive
inline constexpr int BUPF_STAGE_UNPACKED = 3;   // or being flashed
inline constexpr int BUPF_STAGE_DONE = 4;
inline constexpr int BUPF_UNPACKING_PERCENT = 50;

// Everything read by progress queries is a 32-bit word written whole: the
// camera's CPU has no 64-bit atomics. Sizes fit because the check refuses
// a file whose payloads add up to more.
struct BupfUpdateStatus {
    std::atomic<int> fileUp{0};
    std::atomic<int> archivePhase{0};  // 1: progress by stage, 0: from the flash writer
    std::atomic<int> stage{0};
    std::atomic<int> stagePercent{0};
    std::atomic<uint32_t> totalSize{0};
    std::atomic<uint32_t> currentSize{0};
    std::atomic<uint32_t> updatedSize{0};
    // Set once the last package is done: the install is over even when no
    // payload had a byte to count, and not before an empty last package.
    std::atomic<int> finished{0};
    // The highest progress reported so far: the counters are read one word
    // at a time, and a reader between two of the installer's updates must
    // not see the progress fall.
    std::atomic<int> shown{0};

    // Written and read by the task thread only.
    CommonLock *lock = nullptr;  // "BupfUpdate_lock", held while the packages are checked
    char tarPath[BUPF_TAR_PATH_SIZE] = {};  // the archive directory's mkdtemp pattern
    uint32_t resetConfig = 0;
    uint32_t packageOffsets[BUPF_MAX_PACKAGES] = {};
    uint32_t packageCount = 0;
    int boardType = 0;
    FILE *file = nullptr;  // owned by the task record
};

BupfUpdateStatus &bupf_Status();
// Destroys a lock left from before and clears the record; with makeLock,
// creates the lock again. 0, or -1 when the lock cannot be made.
int bupf_ResetStatus(bool makeLock);

// What the getter reports for the counters as they stand; flashBytes is
// the flash writer's progress in the partition being written.
struct BupfProgress {
    int state;
    int progress;
};
BupfProgress bupf_ComputeProgress(const BupfUpdateStatus &status, uint32_t flashBytes);
