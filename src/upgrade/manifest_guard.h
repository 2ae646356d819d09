// The guard against going back, on a camera that requires signatures:
// the signed file's manifest against the firmware version it runs. Only a
// verified file's manifest is trusted, so only such files are guarded.
// The camera reads only the fields it decides by (format, version,
// minimum version, the downgrade flag), straight from the record.
#pragma once

#include <cstdio>

#include "upgrade/manifest_format.h"

// Why a file is refused: the texts the log line and the job's failure
// reason carry.
inline constexpr const char *UPDATE_GUARD_NO_MANIFEST = "the signed file names no version";
inline constexpr const char *UPDATE_GUARD_BAD_MANIFEST = "the version manifest is unreadable";
inline constexpr const char *UPDATE_GUARD_NO_RUNNING = "the running version is unreadable";
inline constexpr const char *UPDATE_GUARD_DOWNGRADE = "the file is older than the running firmware";
inline constexpr const char *UPDATE_GUARD_BELOW_MINIMUM = "the running firmware is below the file's minimum";

// The running version kept for the next check: four numbers of nine
// digits and their dots fit, terminator included.
inline constexpr int UPDATE_GUARD_VERSION_SIZE = 48;

// The decision on a manifest record: null when the file may go on, else
// why not. A running version that is no version refuses (fail closed).
const char *updateManifest_Decide(const unsigned char record[UPDATE_MANIFEST_SIZE], const char *running);
// The same on the record that ends where the file's signature trailer
// begins, against the version last set; the stream is left at offset 0.
const char *updateManifest_Check(FILE *file);
// The firmware version the camera runs, set by the job before it hands a
// file to the task (null or too long: none, which refuses).
void updateManifest_SetRunning(const char *version);
