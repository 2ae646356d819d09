// The steps of a BUPF install, each in a file of its own: the whole-file
// check, then one installer per kind of package. All run on the upgrade
// task thread over the stream and record of bupf_Status().
#pragma once

#include <cstdint>
#include <cstdio>

#include "upgrade/bupf_format.h"

// Reads and checks the base header, the board type and every package
// (header and digest) under the record's lock, then fills the package
// table, totalSize and tarPath (from fileName's directory) and sets
// fileUp. Nothing on the device changes. 0, or -1 (logged).
int checkBupfFile(const char *fileName);

// Partitions by type number (1, 2, 4, 5) or by the number the package
// carries (21); the stream stands at the payload. 0 when written or
// skipped, -1 when the write failed.
int bupf_InstallNumberedPartition(const BupfPackageHeader &package);
// Type 20: the partition whose name begins the payload. 0 or -1.
int bupf_InstallNamedPartition(const BupfPackageHeader &package);
// Types 8 and 9 (a file; a gzip tar archive with its scripts). Failures
// are logged and end the package only.
void upgradeTarFile(const BupfPackageHeader &package);
// Type 22: the payload handed to the device's "upflash". Failures are
// logged and end the package only.
void upgradeAllFlash(const BupfPackageHeader &package);

// Reads exactly length bytes; false on a short read or an error.
bool bupf_ReadWhole(FILE *file, void *buffer, size_t length);
// Copies length bytes from the stream to fd in pieces of at most
// bufferSize; the count copied (length when whole), logging a short read
// or write with the messages of the file and archive packages.
uint32_t bupf_CopyOut(FILE *file, int fd, uint32_t length, unsigned char *buffer, uint32_t bufferSize);
