// Partition packages: the payload written over a whole MTD partition
// through the flash writer, chosen by the package type, by the number the
// package carries, or by name. The factory partition is never written.
#include <strings.h>

#include <cstring>

#include "common/log.h"
#include "device/unmount.h"
#include "platform/flash.h"
#include "upgrade/bupf_status.h"
#include "upgrade/bupf_steps.h"
#include "upgrade/fail_reason.h"
#include "upgrade/flash_writer.h"
#include "upgrade/slots.h"

namespace {

constexpr const char *kFactoryName = "factory";
constexpr int kNoPartition = -1;

// The device number of the factory partition, in any letter case, or -1.
int factoryPartition() {
    PlatformFlashPartition list[PLATFORM_FLASH_MAX_DEVICES];
    const int count = Platform_Flash_List(list, PLATFORM_FLASH_MAX_DEVICES);
    for (int i = 0; i < count && i < PLATFORM_FLASH_MAX_DEVICES; ++i) {
        if (strcasecmp(list[i].name, kFactoryName) == 0) return list[i].number;
    }
    return kNoPartition;
}

int partitionOfType(const BupfPackageHeader &package) {
    switch (package.type) {
        case BUPF_TYPE_MTD0: return 0;
        case BUPF_TYPE_MTD3: return 3;
        case BUPF_TYPE_MTD4: return 4;
        case BUPF_TYPE_MTD2: return 2;
        default: return static_cast<int>(package.partitionPlusOne - 1);
    }
}

}  // namespace

int bupf_InstallNumberedPartition(const BupfPackageHeader &package) {
    BupfUpdateStatus &s = bupf_Status();
    s.archivePhase = 0;
    int number = partitionOfType(package);
    if (package.type == BUPF_TYPE_NUMBERED_PARTITION) {
        const int factory = factoryPartition();
        if (number == kNoPartition || number == factory) {
            LOG_WARN("Partition %d is not written by a package: skipped.\n", number);
            return 0;
        }
    }
    // On a slot layout the running slot is never written: the other one is.
    number = update_slot_TargetNumber(number);
    udpate_common_UmountPartition();
    if (Zorv_update_Flash_WriteFileMtd(number, s.file, package.payloadLength, 0, 0) != 0) {
        update_reason_Mark(UPDATE_REASON_FLASH);
        LOG_ERROR("Write mtd err : UpdataType = %d", package.type);
        return -1;
    }
    return 0;
}

int bupf_InstallNamedPartition(const BupfPackageHeader &package) {
    BupfUpdateStatus &s = bupf_Status();
    s.archivePhase = 0;
    if (package.nameLength == 0) return 0;
    // The check kept the name within the payload and its limit.
    char name[BUPF_MAX_PARTITION_NAME + 1] = {};
    if (package.nameLength > BUPF_MAX_PARTITION_NAME || !bupf_ReadWhole(s.file, name, package.nameLength)) {
        LOG_ERROR("Read partition name failed (%d bytes).\n", package.nameLength);
        return -1;
    }
    if (strcasecmp(name, kFactoryName) == 0) {
        LOG_WARN("Partition %s is not written by a package: skipped.\n", name);
        return 0;
    }
    udpate_common_UmountPartition();
    const uint32_t length = package.payloadLength - package.nameLength;
    char target[PLATFORM_FLASH_NAME_MAX];
    update_slot_TargetName(name, target, sizeof target);
    const int ret = Zorv_update_Flash_WriteFileMtd_ByName(target, s.file, length, 0, 0);
    LOG_DEBUG("#Flash_WriteFileMtd (%s -> %d)\n", target, package.payloadLength);
    if (ret != 0) {
        update_reason_Mark(UPDATE_REASON_FLASH);
        LOG_ERROR("Write mtd err : UpdataType = %d", package.type);
        return -1;
    }
    return 0;
}
