// Erasing and writing one MTD partition, from memory or from an open
// file, for the package installer. Bad NAND blocks are skipped (and
// marked when a write to them fails), the writer pauses briefly after
// every 512 KiB so the camera keeps serving while it writes, and every
// written chunk is read back and compared.
//
// One write runs at a time in the whole process; a second call while one
// runs is refused and changes nothing. Progress of the running write is
// readable from any thread.
#pragma once

#include <cstdio>

// Device numbers accepted: the N of "/dev/mtdN", 0 .. FLASH_WRITER_MAX_DEVICES - 1.
inline constexpr unsigned FLASH_WRITER_MAX_DEVICES = 6;

// Erases eraseLen bytes from startPos (0: up to the end of the partition)
// and writes size bytes of data at startPos. 0 on success, -1 on failure.
int Zorv_update_Flash_WriteMtd(int mtdNum, const unsigned char *data, unsigned size, unsigned startPos,
                               unsigned eraseLen);
// The same, with the data read from the file's current position.
int Zorv_update_Flash_WriteFileMtd(int mtdNum, FILE *file, unsigned size, unsigned startPos, unsigned eraseLen);

// The same two, for the partition "/proc/mtd" lists under partName
// (matched exactly). An empty or unknown name gives -1.
int Zorv_update_Flash_WriteMtd_ByName(const char *partName, const unsigned char *data, unsigned size,
                                      unsigned startPos, unsigned eraseLen);
int Zorv_update_Flash_WriteFileMtd_ByName(const char *partName, FILE *file, unsigned size, unsigned startPos,
                                          unsigned eraseLen);

// The device number of the partition "/proc/mtd" lists under partName
// (matched exactly, as a whole name), or -1 when the list cannot be read
// or names no such partition.
int Zorv_update_Flash_GetMtdNum(const char *partName);

// Progress of the running write in bytes, 0 .. its size: erasing and
// writing count for half each. 0 when no write runs.
unsigned Zorv_update_Flash_GetEWStatus();
