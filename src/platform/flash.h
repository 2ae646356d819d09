// Platform seam: MTD flash, as narrow as the kernel's MTD character
// devices. The camera reads "/proc/mtd" and drives "/dev/mtdN" with
// MEMGETINFO, MEMERASE, MEMGETBADBLOCK and MEMSETBADBLOCK; the host build
// drives a simulated chip kept as plain files under $TIDE_SIM_ROOT (its
// format is described in sim/README.md).
//
// Every call that fails returns -1 (or null) with errno set, so callers
// can print the reason as the kernel would give it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>

// The kernel's MTD type codes (mtd_info_user.type).
inline constexpr int PLATFORM_FLASH_TYPE_RAM = 1;
inline constexpr int PLATFORM_FLASH_TYPE_NOR = 3;
inline constexpr int PLATFORM_FLASH_TYPE_NAND = 4;

inline constexpr int PLATFORM_FLASH_MAX_DEVICES = 32;  // "/dev/mtd0" .. "/dev/mtd31"
inline constexpr int PLATFORM_FLASH_NAME_MAX = 64;     // partition name, terminator included

// One line of the partition list ("/proc/mtd"), in the list's order.
struct PlatformFlashPartition {
    int number;          // N of "mtdN"
    uint32_t size;       // bytes
    uint32_t eraseSize;  // bytes
    char name[PLATFORM_FLASH_NAME_MAX];  // the quoted name, without quotes
};

// What MEMGETINFO tells of an open partition.
struct PlatformFlashInfo {
    int type;            // PLATFORM_FLASH_TYPE_*
    uint32_t size;       // bytes
    uint32_t eraseSize;  // bytes of one erase block
    uint32_t pageSize;   // bytes of one program unit (1 on NOR chips that write bytes)
};

// Fills up to max entries; returns the number of partitions listed (which
// may exceed max), or -1 when the list cannot be read.
int Platform_Flash_List(PlatformFlashPartition *partitions, int max);

// An open partition. Opening fails (null, errno set) when the device
// number names no partition; the camera's writers take this as the end of
// a scan over device numbers.
struct PlatformFlash;
PlatformFlash *Platform_Flash_Open(int number);
void Platform_Flash_Close(PlatformFlash *flash);

int Platform_Flash_GetInfo(PlatformFlash *flash, PlatformFlashInfo *info);
// Erases the one erase block that starts at offset (a multiple of the
// erase size). Returns 0 or -1.
int Platform_Flash_Erase(PlatformFlash *flash, uint32_t offset);
// 1 when the erase block holding offset is marked bad, 0 when it is good,
// -1 when the question failed. NOR chips have no bad blocks: always 0.
int Platform_Flash_IsBad(PlatformFlash *flash, uint64_t offset);
// Marks the erase block holding offset bad. Returns 0 or -1.
int Platform_Flash_MarkBad(PlatformFlash *flash, uint64_t offset);
// Reads or programs length bytes at offset. Return the byte count done
// (which may be short), or -1. On NAND, writes start on a page boundary
// and cover whole pages.
ssize_t Platform_Flash_Read(PlatformFlash *flash, uint64_t offset, void *buffer, size_t length);
ssize_t Platform_Flash_Write(PlatformFlash *flash, uint64_t offset, const void *data,
                             size_t length);

// Owns an open partition: closed when the holder goes out of scope.
struct PlatformFlashCloser {
    void operator()(PlatformFlash *flash) const { Platform_Flash_Close(flash); }
};
using PlatformFlashHandle = std::unique_ptr<PlatformFlash, PlatformFlashCloser>;
