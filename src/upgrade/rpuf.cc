// The RPUF installer: checks the header, every part and the board
// identifier before anything is erased, then erases and writes the parts
// in table order with the watchdog stopped for each.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "common/clock.h"
#include "common/log.h"
#include "common/md5.h"
#include "common/memory.h"
#include "common/watchdog.h"
#include "device/unmount.h"
#include "platform/factory.h"
#include "upgrade/fail_reason.h"
#include "upgrade/installers.h"
#include "upgrade/mtd_map.h"
#include "upgrade/rpuf_format.h"
#include "upgrade/rpuf_writer.h"
#include "upgrade/slots.h"
#include "upgrade/update_server.h"

namespace {

// Digest reads take pieces of this size: a 150000-byte part is read as 65536, 65536 and 18928
// bytes.
constexpr int kPartReadChunk = 65536;     // digest reads
constexpr int kWatchdogSeconds = 120;     // after every part
constexpr int kPartPauseUs = 1000000;     // before the watchdog runs again
constexpr int kProgressWhileWorking = 99; // 100 belongs to the finished state

// stRpuUpgradeStatus: read by progress queries on other threads. State
// and progress share one word, so that no reader sees the progress of one
// moment with the state of another (100 while still working, 0 while
// working after a failure).
struct RpuUpgradeStatus {
    static constexpr int kStateShift = 8;  // progress below, 0 to 100
    // Example: state 2 with progress 37 packs to 2*256+37 = 549; progress must stay below 256 for
    // the state to come back unchanged.
    static int Pack(int state, int progress) { return state * (1 << kStateShift) + progress; }
    // Starts as begun with progress 0, the same value updateRpu_Begin sets.
    std::atomic<int> word{Pack(UPDATE_TASK_BEGUN, 0)};
};
RpuUpgradeStatus stRpuUpgradeStatus;

// Progress counters in bytes, written by the task thread only.
struct RpuCounters {
    uint64_t eraseTotal = 0;
    uint64_t dataTotal = 0;
    uint64_t erased = 0;
    uint64_t written = 0;
};
RpuCounters g_counters;

// One atomic store, so a reader gets state and progress from the same call.
void setStatus(int state, int progress) { stRpuUpgradeStatus.word.store(RpuUpgradeStatus::Pack(state, progress)); }

// Callback for the erase and copy routines: the status text picks which counter grows, and
// progress is the share of all bytes to erase and write. Example: with 4 MiB to erase and 2 MiB to
// write, all erased and 1 MiB written gives 5/6 of 100, stored as 83.
void SetProgress(const char *status, uint64_t bytes) {
    if (std::strcmp(status, "Erasing") == 0) g_counters.erased += bytes;
    if (std::strcmp(status, "Writing") == 0) g_counters.written += bytes;
    const uint64_t total = g_counters.eraseTotal + g_counters.dataTotal;
    // With no totals there is nothing to divide by, so the status is left as it was.
    if (total == 0) return;
    double percent = static_cast<double>(g_counters.erased + g_counters.written) / static_cast<double>(total) * 100;
    if (percent > kProgressWhileWorking) percent = kProgressWhileWorking;
    setStatus(UPDATE_TASK_WORKING, static_cast<int>(percent));
}

struct Md5Destroy {
    // The context is released on every return from the per-part loop, not only at its end.
    void operator()(CommonMd5 *md5) const { Common_Md5_Destroy(&md5); }
};
using Md5Context = std::unique_ptr<CommonMd5, Md5Destroy>;

struct BufferFree {
    void operator()(unsigned char *buffer) const { TIDE_FREE(buffer); }
};

bool seekTo(FILE *file, uint64_t position) {
    // A position past what off_t holds fails here instead of wrapping to a negative offset in the
    // cast.
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool checkRpuFileHeader(const unsigned char (&bytes)[RPU_HEADER_SIZE], RpuFileHeader *header) {
    // Each refusal from the parser gets its own log line; a result outside those listed also
    // refuses, through the return after the switch.
    switch (rpuf_ParseHeader(bytes, header)) {
        case RPU_HEADER_OK: return true;
        case RPU_HEADER_TOO_LONG:
            LOG_ERROR("Header length %u is above %d bytes.\n", header->headerLength, RPU_HEADER_SIZE);
            return false;
        case RPU_HEADER_TOO_MANY_PARTS:
            LOG_ERROR("Part count %d is above %d.\n", header->partCount, RPU_MAX_PARTS);
            return false;
        case RPU_HEADER_BAD_DIGEST:
            LOG_ERROR("Header checksum is invalid.\n");
            return false;
    }
    return false;
}

bool checkRpuPartData(FILE *file, const RpuFileHeader &header) {
    std::unique_ptr<unsigned char, BufferFree> buffer(static_cast<unsigned char *>(TIDE_MALLOC(kPartReadChunk)));
    if (!buffer) {
        LOG_ERROR("Malloc memory error.\n");
        return false;
    }
    for (int i = 0; i < header.partCount; ++i) {
        const RpuPartInfo &part = header.parts[i];
        // Each part is read at the offset the header gives, by seeking, so the parts need not lie
        // in the file in table order.
        const uint64_t position = rpuf_PartFileOffset(header, part);
        if (!seekTo(file, position)) {
            LOG_ERROR("Seek part [%d]=[%llu] out of range.\n", i, static_cast<unsigned long long>(position));
            return false;
        }
        CommonMd5 *raw = nullptr;
        if (Common_Md5_Create(&raw) != 0) {
            LOG_ERROR("Malloc memory error.\n");
            return false;
        }
        Md5Context md5(raw);
        for (uint64_t left = rpuf_Bytes(part.dataSize); left > 0;) {
            const size_t want = left < kPartReadChunk ? static_cast<size_t>(left) : kPartReadChunk;
            const size_t got = std::fread(buffer.get(), 1, want, file);
            // A short read only shortens the chunk. Only a read of nothing, at end of file or on
            // error, fails, so a part cut short by the file's end is refused.
            if (got == 0) {
                LOG_ERROR("Read data error.\n");
                return false;
            }
            Common_Md5_Append(md5.get(), buffer.get(), static_cast<int>(got));
            left -= got;
        }
        unsigned char digest[COMMON_MD5_DIGEST_LEN];
        Common_Md5_Finish(md5.get(), digest, nullptr);
        if (std::memcmp(digest, part.md5, COMMON_MD5_DIGEST_LEN) != 0) {
            LOG_ERROR("Part[%d] checksum is invalid.\n", i);
            return false;
        }
    }
    return true;
}

bool checkBoardID(const RpuFileHeader &header) {
    // A negative board number means the device has none; this refuses without marking the board
    // reason.
    const int device = Platform_Factory_ReadBoardNumber();
    if (device < 0) {
        LOG_ERROR("The device has no board identifier.\n");
        return false;
    }
    // The first matching entry accepts; if none matches, the board reason is marked.
    for (uint32_t board : header.boards) {
        if (board == static_cast<uint32_t>(device)) return true;
    }
    LOG_ERROR("Id[%04x] is not effective for upgrading. No need to upgrade.\n", device);
    LOG_ERROR("RPUF file is not for this camera's board 0x%04X\n", device);
    update_reason_Mark(UPDATE_REASON_BOARD);
    return false;
}

// Every part placed on the blocks it will take, bad blocks passed over as
// the writer passes them, before anything is erased: a part that would
// miss its place, run out of flash half-way, write on blocks it does not
// erase or share a block with another part is refused. limits gets, for
// each part, the linear address where the next part placed after it
// begins.
// A raw part addresses the flash by position, so in a slot pair it would
// overwrite the running slot. It is not moved to the other slot either:
// the image's placement (bad blocks, neighbours, a part running on into
// the next partition) was laid out for the position it names.
bool outsideSlots(int index, uint64_t start, uint64_t end) {
    uint64_t base = 0;
    // Walks the kept partitions with their linear start and end; the loop ends when rpuf_MtdEntry
    // runs out.
    for (int k = 0; const RpuMtdEntry *entry = rpuf_MtdEntry(k); ++k) {
        const uint64_t next = base + entry->info.size;
        // Half-open ranges: a part ending exactly where a slot partition starts does not touch it.
        if (start < next && base < end && update_slot_IsMember(entry->number)) {
            LOG_ERROR("RPUF part[%d] lies in slot partition mtd%d: raw images cannot address a slot layout, "
                      "use a package file naming the partition\n", index, entry->number);
            update_reason_Mark(UPDATE_REASON_INSTALL);  // after the line, which it keeps as the reason
            return false;
        }
        base = next;
    }
    return true;
}

bool checkRpuPartPlacement(const RpuFileHeader &header, uint64_t (&limits)[RPU_MAX_PARTS]) {
    uint64_t start[RPU_MAX_PARTS], end[RPU_MAX_PARTS];
    for (int i = 0; i < header.partCount; ++i) {
        const RpuPartInfo &part = header.parts[i];
        const uint64_t address = rpuf_Bytes(part.flashAddr);
        // A part that erases and writes nothing keeps start equal to end, and the overlap pass
        // below skips it.
        start[i] = end[i] = address;
        if (part.eraseSize == 0 && part.dataSize == 0) continue;
        bool aligned = false;
        uint64_t eraseEnd = address, dataEnd = address;
        // The erase span is placed first, and the data span only when that fits. eraseEnd and
        // dataEnd get where each span ends once bad blocks are passed, and aligned tells a
        // misaligned start from a lack of room.
        int fits = FlashFits(address, rpuf_Bytes(part.eraseSize), &aligned, &eraseEnd);
        if (fits == 1) fits = FlashFits(address, rpuf_Bytes(part.dataSize), &aligned, &dataEnd);
        if (fits == 0 && !aligned) {
            LOG_ERROR("Part[%d] flash address 0x%llx is not on an erase block boundary.\n", i,
                      static_cast<unsigned long long>(address));
        } else if (fits == 0) {
            LOG_ERROR("Part[%d] does not fit in the flash from 0x%llx.\n", i, static_cast<unsigned long long>(address));
        } else if (fits == 1 && part.eraseSize != 0 && dataEnd > eraseEnd) {
            LOG_ERROR("Part[%d] writes past the blocks it erases, from 0x%llx.\n", i,
                      static_cast<unsigned long long>(eraseEnd));
            fits = 0;
        }
        // A result other than 0 or 1 also refuses, with no log line of its own.
        if (fits != 1) return false;
        // The part claims whichever of its two spans reaches further.
        end[i] = eraseEnd > dataEnd ? eraseEnd : dataEnd;
        if (!outsideSlots(i, start[i], end[i])) return false;
    }
    for (int i = 0; i < header.partCount; ++i) {
        limits[i] = UINT64_MAX;
        for (int j = 0; j < header.partCount; ++j) {
            if (j == i || start[j] == end[j] || start[i] == end[i]) continue;
            // Half-open overlap test on the claimed spans, with each pair seen from both sides;
            // the log names the lower index first.
            if (start[i] < end[j] && start[j] < end[i]) {
                LOG_ERROR("Part[%d] and part[%d] share flash blocks.\n", j < i ? j : i, j < i ? i : j);
                return false;
            }
            // Example: parts spanning 0x0 to 0x40000 and 0x100000 to 0x140000 get limits 0x100000
            // and UINT64_MAX, since no part starts after the second.
            if (start[j] > start[i] && start[j] < limits[i]) limits[i] = start[j];
        }
    }
    return true;
}

bool checkRpuUpgradeFile(UpdateServerItem *item, RpuFileHeader *header, uint64_t (&limits)[RPU_MAX_PARTS]) {
    if (!item || !item->file) {
        LOG_ERROR("UpdateSvrMgr or UpdateFile handle is NULL.\n");
        return false;
    }
    unsigned char bytes[RPU_HEADER_SIZE];
    // The header is read from wherever the stream stands, so it must be at offset 0 on entry.
    if (std::fread(bytes, 1, sizeof bytes, item->file) != sizeof bytes) {
        LOG_ERROR("Read the rpuFileHeader's datas SO SHORT.\n");
        return false;
    }
    if (!checkRpuFileHeader(bytes, header)) {
        LOG_ERROR("Check RPUF header failed.\n");
        return false;
    }
    // Digests are checked before the board and the placement; each failing step adds its own line
    // to the one logged inside it.
    if (!checkRpuPartData(item->file, *header)) {
        LOG_ERROR("Check RPUF part data failed.\n");
        return false;
    }
    if (!checkBoardID(*header)) {
        LOG_ERROR("Check BOARD ID failed.\n");
        return false;
    }
    if (!checkRpuPartPlacement(*header, limits)) {
        LOG_ERROR("Check RPUF part placement failed.\n");
        return false;
    }
    return true;
}

bool UpdateFileToFlash(FILE *file, const RpuFileHeader &header, int index, uint64_t limit,
                       const RpuWriteBuffers &buffers) {
    const RpuPartInfo &part = header.parts[index];
    const unsigned long long address = rpuf_Bytes(part.flashAddr);
    LOG_DEBUG("Update part %dst:\n", index);
    // A failed seek skips both erase and copy but still takes the failure path, which marks the
    // flash reason.
    bool ok = seekTo(file, rpuf_PartFileOffset(header, part));
    uint64_t erasedEnd = 0;
    // The watchdog stays stopped through one part's erase and copy, and is started again with 120
    // seconds on both the failing and the succeeding path.
    Wtdg_Stop();
    LOG_DEBUG("stop wtd\n");
    if (ok && part.eraseSize != 0) {
        LOG_DEBUG("flashAddr = %llu, erasingSize = %llu\n", address,
                  static_cast<unsigned long long>(rpuf_Bytes(part.eraseSize)));
        // erasedEnd gets where the erase stopped; the copy is given it along with limit, the start
        // of the next part placed after this one.
        ok = FlashErase(address, rpuf_Bytes(part.eraseSize), limit, SetProgress, &erasedEnd) == 0;
    }
    if (ok && part.dataSize != 0) {
        LOG_DEBUG("flashAddr = %llu, writingSize = %llu\n", address,
                  static_cast<unsigned long long>(rpuf_Bytes(part.dataSize)));
        ok = FlashCopy(file, address, rpuf_Bytes(part.dataSize), erasedEnd, limit, SetProgress, buffers) == 0;
    }
    if (!ok) {
        update_reason_Mark(UPDATE_REASON_FLASH);
        LOG_ERROR("Update part %dst err\n", index);
        Wtdg_Start();
        Wtdg_SetTime(kWatchdogSeconds);
        return false;
    }
    LOG_DEBUG("Update part %dst OK\n", index);
    // The one-second pause runs only after a part succeeds, before the watchdog restarts.
    Common_Sleep(0, kPartPauseUs);
    LOG_DEBUG("Sleep 1s restart wtd\n");
    Wtdg_Start();
    Wtdg_SetTime(kWatchdogSeconds);
    return true;
}

int upgradeRpuFile(UpdateServerItem *item, const RpuFileHeader &header, const uint64_t (&limits)[RPU_MAX_PARTS],
                   const RpuWriteBuffers &buffers) {
    if (!item || !item->file) {
        LOG_ERROR("UpdateSvrMgr or UpdateFile handle is NULL.\n");
        return -1;
    }
    LOG_DEBUG("The upgrade file include %d parts.\n", header.partCount);
    if (header.partCount <= 0) return -1;
    for (int i = 0; i < header.partCount; ++i) {
        // The first failing part ends the run; parts already written stay on the flash.
        if (!UpdateFileToFlash(item->file, header, i, limits[i], buffers)) return -1;
    }
    return 0;
}

}  // namespace

int updateRpu_Begin() {
    // Resets the shared word so a query before the install sees begun with 0, not a finished or
    // failed state left by an earlier run.
    setStatus(UPDATE_TASK_BEGUN, 0);
    return 0;
}

int updateRpu_Upgrade(UpdateServerItem *item, const char * /*fileName*/) {
    setStatus(UPDATE_TASK_BEGUN, 0);
    RpuFileHeader header;
    uint64_t limits[RPU_MAX_PARTS];
    if (!checkRpuUpgradeFile(item, &header, limits)) {
        // The damaged reason is marked after whatever reason the failing check marked.
        update_reason_Mark(UPDATE_REASON_DAMAGED);
        setStatus(UPDATE_TASK_FAILED, 0);
        LOG_ERROR("Check rpu upgrade file failed.\n");
        return -1;
    }
    // Counters are reset and totals summed over all parts before any write, so each SetProgress
    // call measures against the whole file.
    g_counters = RpuCounters{};
    for (int i = 0; i < header.partCount; ++i) {
        g_counters.eraseTotal += rpuf_Bytes(header.parts[i].eraseSize);
        g_counters.dataTotal += rpuf_Bytes(header.parts[i].dataSize);
    }
    // Taken before anything is unmounted or erased: short of memory, the
    // install fails with the device as it was.
    RpuWriteBuffers buffers;
    if (!buffers.Make()) {
        setStatus(UPDATE_TASK_FAILED, 0);
        LOG_ERROR("Upgrade Rpu file failed.\n");
        return -1;
    }
    setStatus(UPDATE_TASK_BEGUN, 0);
    // Unmounting comes after every check and after the buffer allocation, so a refused file leaves
    // the mounts as they were.
    udpate_common_UmountPartition();
    if (upgradeRpuFile(item, header, limits, buffers) != 0) {
        setStatus(UPDATE_TASK_FAILED, 0);
        LOG_ERROR("Upgrade Rpu file failed.\n");
        return -1;
    }
    // Only here does progress reach 100, together with the finished state in the same word.
    setStatus(UPDATE_TASK_FINISHED, 100);
    return 0;
}

int updateRpu_Check(UpdateServerItem *item) {
    RpuFileHeader header;
    uint64_t limits[RPU_MAX_PARTS];
    // Runs the same checks, keeping neither header nor limits. The stream is left where the checks
    // stopped reading, so it must be back at offset 0 before updateRpu_Upgrade.
    return checkRpuUpgradeFile(item, &header, limits) ? 0 : -1;
}

int updateRpu_GetUpgradeStatus(int *state, int *progress) {
    if (!state || !progress) {
        LOG_ERROR("Input parameters BUFFER IS NULL.\n");
        return -1;
    }
    const int word = stRpuUpgradeStatus.word.load();
    // Unpacks a single load: the low 8 bits are the progress, and subtracting them before dividing
    // gives the state exactly, so 549 gives 37 and 2.
    const int percent = word & ((1 << RpuUpgradeStatus::kStateShift) - 1);
    *state = (word - percent) / (1 << RpuUpgradeStatus::kStateShift);
    *progress = percent;
    return 0;
}
