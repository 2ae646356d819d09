#include "upgrade/flash_writer.h"

#include <cstring>

#include "platform/flash.h"

int Zorv_update_Flash_GetMtdNum(const char *partName) {
    if (!partName || !*partName) return -1;
    PlatformFlashPartition partitions[PLATFORM_FLASH_MAX_DEVICES];
    int count = Platform_Flash_List(partitions, PLATFORM_FLASH_MAX_DEVICES);
    if (count > PLATFORM_FLASH_MAX_DEVICES) count = PLATFORM_FLASH_MAX_DEVICES;
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(partitions[i].name, partName) == 0) return partitions[i].number;
    }
    return -1;
}

// Refuses every write until the writer is in place.

int Zorv_update_Flash_WriteMtd(int, const unsigned char *, unsigned, unsigned, unsigned) { return -1; }

int Zorv_update_Flash_WriteFileMtd(int, FILE *, unsigned, unsigned, unsigned) { return -1; }

int Zorv_update_Flash_WriteMtd_ByName(const char *, const unsigned char *, unsigned, unsigned, unsigned) {
    return -1;
}

int Zorv_update_Flash_WriteFileMtd_ByName(const char *, FILE *, unsigned, unsigned, unsigned) { return -1; }

unsigned Zorv_update_Flash_GetEWStatus() { return 0; }
