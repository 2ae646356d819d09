// The whole-file check of a BUPF package file: nothing is written unless
// the base header, the board type and every package's header and digest
// pass.
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "common/log.h"
#include "common/md5.h"
#include "common/memory.h"
#include "device/device_ops.h"
#include "upgrade/bupf_status.h"
#include "upgrade/bupf_steps.h"
#include "upgrade/byte_order.h"
#include "upgrade/fail_reason.h"
#include "upgrade/slots.h"

namespace {

// This is used when the upgrade file lies in the top directory or has no directory part.
constexpr const char *kDefaultTarDir = "/root";

struct BufferFree {
    void operator()(unsigned char *buffer) const { TIDE_FREE(buffer); }
};
using Buffer = std::unique_ptr<unsigned char, BufferFree>;

// Common_Md5_Destroy takes the pointer's address, so the deleter passes a local copy.
struct Md5Destroy {
    void operator()(CommonMd5 *md5) const { Common_Md5_Destroy(&md5); }
};

bool seekTo(FILE *file, uint32_t position) { return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0; }

// Turns the header check's result into a log line and reports true only for BUPF_BASE_OK.
bool checkBupfBaseInfo(const BupfBaseHeader &h, uint32_t held) {
    switch (bupf_CheckBaseHeader(h, held)) {
        case BUPF_BASE_OK: return true;
        case BUPF_BASE_BAD_MAGIC: LOG_ERROR("Updata packed err : magic = 0x%x\n", h.magic); break;
        case BUPF_BASE_BAD_PACKAGE_COUNT: LOG_ERROR("Updata package num err : num = %d\n", h.packageCount); break;
        case BUPF_BASE_BAD_TYPE_MARK: LOG_ERROR("Updata package type mark err : mark = 0x%x\n", h.typeMark); break;
        case BUPF_BASE_BAD_BOARD_COUNT: LOG_ERROR("Updata package boardnum  err : num = %d\n", h.boardCount); break;
        case BUPF_BASE_TABLES_OUTSIDE: LOG_ERROR("Updata packed err : file too short = %d\n", held); break;
    }
    return false;
}

// A device type of 0 accepts any package. Otherwise one table entry must equal it. The table lies
// inside the head buffer because the base check has already bounded it to the bytes held.
bool checkBoardType(const BupfBaseHeader &h, const unsigned char *head, int device) {
    if (device == 0) return true;
    for (uint32_t i = 0; i < h.boardCount; ++i) {
        const uint32_t board = upgrade_LoadLe32(head + h.boardTableOffset + 4 * i);
        // Every entry is logged up to the match, at error level.
        LOG_ERROR("[%d]boardtype = 0x%x\n", i, board);
        if (board == static_cast<uint32_t>(device)) return true;
    }
    LOG_ERROR("Updata package boardtype mismatch device [0x%x]\n", static_cast<unsigned>(device));
    update_reason_Mark(UPDATE_REASON_BOARD);
    return false;
}

// Hashes payloadLength bytes from the file's current position, which is right after the package
// header. The read goes into buffer in pieces of up to BUPF_HEAD_BUFFER_SIZE.
bool checkBupfPackageMd5(FILE *file, const BupfPackageHeader &package, unsigned char *buffer) {
    CommonMd5 *raw = nullptr;
    if (Common_Md5_Create(&raw) != 0) return false;
    std::unique_ptr<CommonMd5, Md5Destroy> md5(raw);
    for (uint32_t left = package.payloadLength; left > 0;) {
        const uint32_t want = left < BUPF_HEAD_BUFFER_SIZE ? left : BUPF_HEAD_BUFFER_SIZE;
        const size_t got = std::fread(buffer, 1, want, file);
        // A read of 0 bytes means the file ended before the payload did, so a truncated package
        // fails here instead of looping. A short read that is not 0 is simply continued.
        if (got == 0 || std::ferror(file)) {
            LOG_ERROR("read file failed ret = %d(%d)\n", static_cast<int>(got), std::ferror(file));
            return false;
        }
        Common_Md5_Append(md5.get(), buffer, static_cast<int>(got));
        left -= static_cast<uint32_t>(got);
    }
    unsigned char digest[COMMON_MD5_DIGEST_LEN];
    Common_Md5_Finish(md5.get(), digest, nullptr);
    // The digest is compared as raw bytes. The word form is used only for the log.
    if (std::memcmp(digest, package.md5, COMMON_MD5_DIGEST_LEN) == 0) return true;
    // As four little-endian words, the way the file's tools print them.
    LOG_ERROR("Updata package check failed %x%x%x%x ->%x%x%x%x\n", upgrade_LoadLe32(digest),
              upgrade_LoadLe32(digest + 4), upgrade_LoadLe32(digest + 8), upgrade_LoadLe32(digest + 12),
              upgrade_LoadLe32(package.md5), upgrade_LoadLe32(package.md5 + 4), upgrade_LoadLe32(package.md5 + 8),
              upgrade_LoadLe32(package.md5 + 12));
    return false;
}

// The end of the file, for the packages whose payload no digest check reads.
bool fileEnd(FILE *file, uint64_t *end) {
    // This moves the file position to the end. Every package header read seeks to its own offset
    // first, so it does no harm.
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t at = ftello(file);
    if (at < 0) return false;
    *end = static_cast<uint64_t>(at);
    return true;
}

// Passes a package whose header is sound and whose payload is either empty, or ends within the
// file when its digest is off, or matches its digest when the digest is on.
bool checkBupfForPerPackage(FILE *file, const BupfPackageHeader &package, uint32_t offset, uint64_t end,
                            unsigned char *buffer) {
    switch (bupf_CheckPackageHeader(package)) {
        case BUPF_PACKAGE_OK: break;
        case BUPF_PACKAGE_BAD_MAGIC: LOG_ERROR("package magic err 0x%X\n", package.uMagicNumber); return false;
        case BUPF_PACKAGE_TOO_LONG:
            LOG_ERROR("Updata package len too long %d    invalid\n", package.payloadLength);
            return false;
        case BUPF_PACKAGE_NAME_TOO_LONG:
            LOG_ERROR("Updata package file path len too long %d  invalid\n", package.nameLength);
            return false;
    }
    // An empty payload is accepted without reading or bounds checking.
    if (package.payloadLength == 0) return true;
    if (package.digestSwitch != 0) {
        // Nothing reads this payload before the install: one that runs past
        // the end would fail half-way through writing a partition.
        const uint64_t payloadEnd = uint64_t{offset} + BUPF_PACKAGE_HEADER_SIZE + package.payloadLength;
        if (payloadEnd <= end) return true;
        LOG_ERROR("Updata package runs past the end of the file: ends at %llu of %llu\n",
                  static_cast<unsigned long long>(payloadEnd), static_cast<unsigned long long>(end));
        return false;
    }
    if (!checkBupfPackageMd5(file, package, buffer)) {
        LOG_ERROR("Package MD5 CHECK FAILED.\n");
        return false;
    }
    return true;
}

// head and buffer may be the same memory, as checkBupfFile passes them. The offsets are therefore
// copied out of the table first, before any digest read overwrites it.
bool checkBupfPackages(const BupfBaseHeader &h, const unsigned char *head, unsigned char *buffer) {
    BupfUpdateStatus &s = bupf_Status();
    for (uint32_t i = 0; i < h.packageCount; ++i) {
        s.packageOffsets[i] = upgrade_LoadLe32(head + h.packageTableOffset + 4 * i);
    }
    // The sizes are zeroed before any package is checked, so a failed check leaves no stale
    // progress. totalSize is set only when every package passes.
    s.packageCount = h.packageCount;
    s.totalSize = 0;
    s.currentSize = 0;
    s.updatedSize = 0;
    s.archivePhase = 0;
    uint64_t total = 0;
    uint64_t end = 0;
    if (!fileEnd(s.file, &end)) {
        LOG_ERROR("read failed ret = %d (%d)\n", 0, std::ferror(s.file));
        return false;
    }
    for (uint32_t i = 0; i < h.packageCount; ++i) {
        LOG_DEBUG("[%d/%d] offset = 0x%x\n", i, h.packageCount, s.packageOffsets[i]);
        unsigned char bytes[BUPF_PACKAGE_HEADER_SIZE];
        size_t got = 0;
        // A failed seek leaves got at 0 and fails like a short read.
        if (seekTo(s.file, s.packageOffsets[i])) got = std::fread(bytes, 1, sizeof bytes, s.file);
        if (got != sizeof bytes) {
            LOG_ERROR("read failed ret = %d (%d)\n", static_cast<int>(got), std::ferror(s.file));
            return false;
        }
        const BupfPackageHeader package = bupf_ParsePackageHeader(bytes);
        // A whole-flash image writes over both slots, the running one too,
        // and the boot loader's environment: nothing would be left to fall
        // back to.
        if (package.type == BUPF_TYPE_WHOLE_FLASH && update_slot_State().layout) {
            LOG_ERROR("package[%d] is a whole-flash image, which cannot be installed on a slot layout: "
                      "use packages naming partitions\n", i);
            update_reason_Mark(UPDATE_REASON_INSTALL);
            return false;
        }
        if (!checkBupfForPerPackage(s.file, package, s.packageOffsets[i], end, buffer)) {
            LOG_ERROR("Check package(%d/%d) failed.\n", i, h.packageCount);
            return false;
        }
        LOG_DEBUG("Package chekc success.\n");
        total += package.payloadLength;
        // Each payload can be up to 512 MiB across 32 packages, so the sum is kept in 64 bits.
        // Eight 512 MiB packages reach 2^32 and are rejected.
        if (total > std::numeric_limits<uint32_t>::max()) {
            LOG_ERROR("Updata package total size too large %llu\n", static_cast<unsigned long long>(total));
            return false;
        }
    }
    s.totalSize = static_cast<uint32_t>(total);
    return true;
}

// The archive's directory goes beside the upgrade file, or into "/root"
// when the file lies in the top directory. The whole archive path must fit.
bool makeTarPath(const char *fileName, char (&tarPath)[BUPF_TAR_PATH_SIZE]) {
    // A slash at index 0 means the top directory.
    const char *slash = fileName ? std::strrchr(fileName, '/') : nullptr;
    // For "/mnt/sd/up.bin" this gives "/mnt/sd/" followed by BUPF_TAR_DIR. snprintf returns the
    // length it wanted, so truncation shows up as a large n.
    const int n = !slash || slash == fileName
                      ? std::snprintf(tarPath, sizeof tarPath, "%s/%s", update_device_Path(kDefaultTarDir).c_str(),
                                      BUPF_TAR_DIR)
                      : std::snprintf(tarPath, sizeof tarPath, "%.*s/%s", static_cast<int>(slash - fileName), fileName,
                                      BUPF_TAR_DIR);
    // The test counts the '/' and the archive name, and keeps one byte for the terminator.
    return n >= 0 && static_cast<size_t>(n) + 1 + std::strlen(BUPF_TAR_NAME) < sizeof tarPath;
}

}  // namespace

// Checks, in order, the base header, the board type, and each package under the update lock, then
// builds the archive path. Only a full pass sets fileUp and returns 0. Every failure returns -1
// and leaves fileUp as it was.
int checkBupfFile(const char *fileName) {
    BupfUpdateStatus &s = bupf_Status();
    Buffer head(static_cast<unsigned char *>(TIDE_MALLOC(BUPF_HEAD_BUFFER_SIZE)));
    if (!head) {
        LOG_ERROR("Update buffer is NULL.\n");
        return -1;
    }
    // Zeroing the buffer keeps the bytes past a short read defined. The table checks still bound
    // every read to held.
    std::memset(head.get(), 0, BUPF_HEAD_BUFFER_SIZE);
    // Reads from the start of the file, which the caller must not have moved.
    const size_t held = s.file ? std::fread(head.get(), 1, BUPF_HEAD_BUFFER_SIZE, s.file) : 0;
    // A missing file or a read of fewer than 36 bytes cannot hold a base header.
    if (held < BUPF_BASE_HEADER_SIZE) {
        LOG_ERROR("Updata packed err : file too short = %d\n", static_cast<int>(held));
        return -1;
    }
    const BupfBaseHeader h = bupf_ParseBaseHeader(head.get());
    if (!checkBupfBaseInfo(h, static_cast<uint32_t>(held))) return -1;
    if (!checkBoardType(h, head.get(), s.boardType)) {
        LOG_ERROR("Check board type error.\n");
        return -1;
    }
    LOG_DEBUG("Brix update package file BASE INFO CHECK SUCCESSFUL.\n");
    // Kept before the package check. The installer clears the configuration only after all
    // packages have installed.
    s.resetConfig = h.resetFlag;

    // The guard holds the lock until return, so it covers the package check and the building of
    // the archive path. If another holder has the lock, the check fails.
    CommonLockGuard guard(s.lock);
    if (!guard.Held()) {
        LOG_ERROR("Updata task create now\n");
        return -1;
    }
    if (!checkBupfPackages(h, head.get(), head.get())) {
        LOG_ERROR("Brix update package file PACKAGE CHECK FAILE.\n");
        return -1;
    }
    if (!makeTarPath(fileName, s.tarPath)) {
        LOG_ERROR("Update file path too long for the archive beside it: %s\n", fileName);
        return -1;
    }
    LOG_DEBUG("TAR:%s\n", s.tarPath);
    s.fileUp = 1;
    return 0;
}
