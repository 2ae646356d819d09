/*
 * Public entry points of the flash writer. Each number-based call goes through WriteHeld, which
 * checks the device number, takes the process-wide running flag, runs FlashJob_Run and then drops
 * the flag. The name-based calls first look the number up with Zorv_update_Flash_GetMtdNum, so an
 * unknown name reaches WriteHeld as -1 and is refused there. Zorv_update_Flash_GetEWStatus reads
 * the shared progress counters from any thread and turns them into a byte count.
 */
#include "upgrade/flash_writer.h"

#include <cstdint>
#include <cstring>

#include "common/log.h"
#include "platform/flash.h"
#include "upgrade/flash_job.h"
#include "upgrade/flash_writer_state.h"

FlashWriterState &FlashWriter_State() {
    // A function-local static, so there is one state for the whole process, built on first use.
    // C++ makes that first construction thread-safe.
    static FlashWriterState state;
    return state;
}

namespace {

// Takes the writer for one call; a second call while one runs is refused
// and changes nothing.
int WriteHeld(FlashJobSource source, int mtdNum, const unsigned char *data, FILE *file, unsigned size,
              unsigned startPos, unsigned eraseLen) {
    const char *op = source == FlashJobSource::Memory ? "Zorv_update_Flash_WriteMtd" : "Zorv_update_Flash_WriteFileMtd";
    // The cast turns a negative number into a huge one, so this one comparison refuses both
    // negatives and numbers that are too high, including the -1 from a failed name lookup.
    if (static_cast<unsigned>(mtdNum) >= FLASH_WRITER_MAX_DEVICES) {
        Common_Log_Out(Common_Log_GetDefaultHandle(), COMMON_LOG_ERROR, __LINE__, op, "[ERROR]",
                       "Param err : iMtdBlockNum = %d\n", mtdNum);
        return -1;
    }
    FlashWriterState &state = FlashWriter_State();
    bool idle = false;
    // This sets running only if it was false. When another write holds the writer, nothing is
    // changed and this call returns without touching the flash.
    if (!state.running.compare_exchange_strong(idle, true)) {
        Common_Log_Out(Common_Log_GetDefaultHandle(), COMMON_LOG_ERROR, __LINE__, op, "[ERROR]",
                       source == FlashJobSource::Memory ? "Writing now!\n" : "Writing busy now!\n");
        return -1;
    }
    const int result = FlashJob_Run(source, mtdNum, data, file, size, startPos, eraseLen);
    // The flag is released whatever the result. The job has already put writesize and eraseblock
    // back to 0, so progress reads 0 again.
    state.running.store(false);
    return result;
}

}  // namespace

int Zorv_update_Flash_GetMtdNum(const char *partName) {
    if (!partName || !*partName) return -1;
    PlatformFlashPartition partitions[PLATFORM_FLASH_MAX_DEVICES];
    int count = Platform_Flash_List(partitions, PLATFORM_FLASH_MAX_DEVICES);
    // The count is clamped so the loop never reads past the array. A negative count skips the loop
    // and gives -1.
    if (count > PLATFORM_FLASH_MAX_DEVICES) count = PLATFORM_FLASH_MAX_DEVICES;
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(partitions[i].name, partName) == 0) return partitions[i].number;
    }
    return -1;
}

int Zorv_update_Flash_WriteMtd(int mtdNum, const unsigned char *data, unsigned size, unsigned startPos,
                               unsigned eraseLen) {
    return WriteHeld(FlashJobSource::Memory, mtdNum, data, nullptr, size, startPos, eraseLen);
}

int Zorv_update_Flash_WriteFileMtd(int mtdNum, FILE *file, unsigned size, unsigned startPos, unsigned eraseLen) {
    return WriteHeld(FlashJobSource::File, mtdNum, nullptr, file, size, startPos, eraseLen);
}

int Zorv_update_Flash_WriteMtd_ByName(const char *partName, const unsigned char *data, unsigned size,
                                      unsigned startPos, unsigned eraseLen) {
    if (!partName || !*partName) return -1;
    return Zorv_update_Flash_WriteMtd(Zorv_update_Flash_GetMtdNum(partName), data, size, startPos, eraseLen);
}

int Zorv_update_Flash_WriteFileMtd_ByName(const char *partName, FILE *file, unsigned size, unsigned startPos,
                                          unsigned eraseLen) {
    if (!partName || !*partName) return -1;
    return Zorv_update_Flash_WriteFileMtd(Zorv_update_Flash_GetMtdNum(partName), file, size, startPos, eraseLen);
}

unsigned Zorv_update_Flash_GetEWStatus() {
    const FlashWriterState &state = FlashWriter_State();
    const uint64_t total = state.totalsize.load();
    const uint64_t blocks = state.blocks.load();
    const uint64_t erased = state.eraseblock.load();
    const uint64_t written = state.writesize.load();
    // The padding of the last page may carry the bytes written past the
    // data: neither half goes beyond its share.
    const uint64_t eraseProgress = blocks ? (erased < blocks ? erased : blocks) * total / blocks : 0;
    const uint64_t writeProgress = total ? total * (written < total ? written : total) / total : 0;
    const unsigned size = static_cast<unsigned>((eraseProgress + writeProgress) / 2);
    LOG_DEBUG("eraseblock=%d, blocks=%d, writesize=%d, totalsize=%d, size=%d.\n", static_cast<int>(erased),
              static_cast<int>(blocks), static_cast<int>(written), static_cast<int>(total), static_cast<int>(size));
    return size;
}
