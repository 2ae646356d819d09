// The BUPF installer: checks the whole package file, then installs its
// packages in table order, keeping the sizes the progress is computed from.
#include <sys/types.h>

#include <cstdio>

#include "common/log.h"
#include "device/device_ops.h"
#include "upgrade/bupf_status.h"
#include "upgrade/bupf_steps.h"
#include "upgrade/fail_reason.h"
#include "upgrade/installers.h"
#include "upgrade/slots.h"
#include "upgrade/update_server.h"

namespace {

// Positions are 32-bit table entries, widened to off_t for fseeko.
bool seekTo(FILE *file, uint32_t position) { return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0; }

// Sends a package to its installer. The MTD types share the numbered-partition path, and unknown
// types are logged and count as installed. The file and whole-flash installers return nothing, so
// their failures never stop the loop.
int installPackage(const BupfPackageHeader &package) {
    switch (package.type) {
        case BUPF_TYPE_MTD0:
        case BUPF_TYPE_MTD3:
        case BUPF_TYPE_MTD4:
        case BUPF_TYPE_MTD2:
        case BUPF_TYPE_NUMBERED_PARTITION: return bupf_InstallNumberedPartition(package);
        case BUPF_TYPE_NAMED_PARTITION: return bupf_InstallNamedPartition(package);
        case BUPF_TYPE_FILE:
        case BUPF_TYPE_ARCHIVE:
            // This installer returns nothing, so the stage is forced to done here.
            upgradeTarFile(package);
            bupf_Status().stage = BUPF_STAGE_DONE;
            return 0;
        case BUPF_TYPE_WHOLE_FLASH: upgradeAllFlash(package); return 0;
        default: LOG_WARN("package type %d is not installed here: skipped.\n", package.type); return 0;
    }
}

// Installs the packages in the order of the offsets that checkBupfFile stored. It must run after
// that check has filled packageOffsets, packageCount and totalSize.
int upgradeBupfFile() {
    BupfUpdateStatus &s = bupf_Status();
    for (uint32_t i = 0; i < s.packageCount; ++i) {
        unsigned char bytes[BUPF_PACKAGE_HEADER_SIZE];
        size_t got = 0;
        // A failed seek leaves got at 0, so it is reported like a short read.
        if (seekTo(s.file, s.packageOffsets[i])) got = std::fread(bytes, 1, sizeof bytes, s.file);
        if (got != sizeof bytes) {
            LOG_ERROR("[%d/%d]Read file failed lRet = %d %d\n", i, s.packageCount, static_cast<int>(got),
                      BUPF_PACKAGE_HEADER_SIZE);
            return -1;
        }
        // The header is parsed again rather than reused from the check. The file now stands at the
        // payload, which the installer reads from s.file.
        const BupfPackageHeader package = bupf_ParsePackageHeader(bytes);
        if (package.uMagicNumber != BUPF_PACKAGE_MAGIC) {
            LOG_ERROR("uMagicNumber = %x\n", package.uMagicNumber);
            return -1;
        }
        // The stage of the package before must not count for this one.
        s.stage = 0;
        s.stagePercent = 0;
        s.currentSize = package.payloadLength;
        LOG_DEBUG("package [%d] type = %d\n", i, package.type);
        if (installPackage(package) != 0) return -1;
        // Each package's size is added only after it installs. With the total from the check, this
        // gives the overall progress. A package that fails adds nothing.
        s.updatedSize = s.updatedSize.load() + package.payloadLength;
    }
    // The configuration is cleared only after every package has installed.
    if (s.resetConfig != 0) update_device_Ops().system("rm -rf /usr/etc/cfgfiles/*");
    return 0;
}

}  // namespace

// Resets the status without taking the update lock.
int updateBupf_Begin() { return bupf_ResetStatus(false); }

int updateBupf_Upgrade(UpdateServerItem *item, const char *fileName) {
    // Passing true takes the update lock, which the log lines report as failing. Every later
    // failure resets the status with false.
    if (bupf_ResetStatus(true) != 0) {
        LOG_ERROR("Creat Bupf update lock failed.\n");
        LOG_ERROR("Init bupf update status failed.\n");
        return -1;
    }
    BupfUpdateStatus &s = bupf_Status();
    // A null item leaves no file, so the check fails on a read of 0 bytes. A board type of 0 skips
    // the board check.
    s.file = item ? item->file : nullptr;
    s.boardType = item ? item->boardType.load() : 0;
    // A slot layout whose running slot cannot be known writes nothing.
    update_slot_BeginInstall();
    if (update_slot_Load() != 0) {
        update_reason_Mark(UPDATE_REASON_INSTALL);
        bupf_ResetStatus(false);
        return -1;
    }
    if (checkBupfFile(fileName) != 0) {
        update_reason_Mark(UPDATE_REASON_DAMAGED);
        LOG_ERROR("Check brix update package file error.\n");
        bupf_ResetStatus(false);
        return -1;
    }
    LOG_DEBUG("[%s.%d] m_uPackageOffsetsNum = %d\n", "upgradeBupfFile", __LINE__, s.packageCount);
    // The slot is armed only when every package has installed, because the || stops at the first
    // failure.
    if (upgradeBupfFile() != 0 || update_slot_Arm() != 0) {
        LOG_ERROR("Upgrade brix update package file error.\n");
        bupf_ResetStatus(false);
        return -1;
    }
    // The status is marked finished only on full success and is not reset here.
    s.finished = 1;
    return 0;
}
