// Stage handlers of the upgrade job: stage 0 stops the services and
// fetches the file, stage 2 watches the transfer, stage 3 compares the
// MD5 digest, stage 4 hands the file to the upgrade task server and stage
// 5 follows the task. The main loop calls one per second with the update
// lock held; they report only through the job's fields and always return 0.
#pragma once

#include "core/update_info.h"

struct UpdateVersionInfo;

// Where TFTP and FTP jobs put the fetched file.
inline constexpr const char *UPDATE_FILE_PATH = "/dev/updatefile";

// Stage 0: killProcess, then the fetch by `tftp` (mode 2) or `ftpget`
// (mode 8), or nothing for a local file (mode 128).
int updateNormalProc(UpdateVersionInfo *version, UpdateInfo *job) TIDE_REQUIRES(UPDATE_LOCK);
// Stage 2: follows the size of the fetched file against nFileSize.
int updateTransProc(UpdateVersionInfo *version, UpdateInfo *job) TIDE_REQUIRES(UPDATE_LOCK);
// Stage 3: compares the file's MD5 digest with nMd5sum, ignoring case.
int updateCheckProc(UpdateVersionInfo *version, UpdateInfo *job) TIDE_REQUIRES(UPDATE_LOCK);

// The board type a package file is checked against: the serial number's
// first four characters read as hexadecimal, 0 when there are none.
int update_stage_BoardType(UpdateVersionInfo *version);

// Stage 4: hands the verified file to the upgrade task server, with the
// board type from the serial number.
int updateEraseProc(UpdateVersionInfo *version, UpdateInfo *job) TIDE_REQUIRES(UPDATE_LOCK);
// Stage 5: follows the task to its end.
int updateWriteProc(UpdateVersionInfo *version, UpdateInfo *job) TIDE_REQUIRES(UPDATE_LOCK);

// Removes the fetched file ("/dev/updatefile").
void updateRemoveFetchedFile();

// Ends the job: frees its texts, closes an open upgrade task, stores
// result in nResult, sets nStatus to 0 and re-enables the watchdog. The
// stage and progress fields stay, so status requests keep reporting how
// the job ended.
int updateInfoFree(UpdateInfo *job, int result) TIDE_REQUIRES(UPDATE_LOCK);
