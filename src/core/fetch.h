// The fetch tool of a TFTP or FTP job. It runs in the background, so that
// the transfer check can follow the file as it grows and a cancel can end
// it; status requests are not held up for the length of a download.
// Every function here is called with the update lock held.
#pragma once

#include "core/update_info.h"

// Starts `tftp` (mode 2) or `ftpget` (mode 8) for job, writing localPath.
// Each value of the job is one argument of the tool, no shell is
// involved, and the password is masked in the logged command line.
// Returns 0 when the tool was started, -1 otherwise.
int update_fetch_Start(const UpdateInfo *job, const char *localPath) TIDE_REQUIRES(UPDATE_LOCK);

// True while the tool started last has not ended; reaps it once it has.
bool update_fetch_Running();

// Ends the tool if it still runs (SIGTERM, then SIGKILL) and reaps it.
// Returns true when a running tool had to be ended.
bool update_fetch_Stop();
