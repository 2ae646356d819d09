/*
 * Runs one download tool at a time as a child process and tracks it in g_child, which holds
 * kNoChild when no tool is known to run. update_fetch_Start ends any earlier tool, builds an
 * argument list from the job and spawns it. update_fetch_Running polls and reaps the child, and
 * update_fetch_Stop escalates from SIGTERM to SIGKILL, polling with waitChild between the two.
 */
#include "core/fetch.h"

#include <signal.h>

#include <cstdio>

#include "common/clock.h"
#include "common/log.h"
#include "common/shell.h"
#include "core/update_info.h"

namespace {

constexpr int kNoChild = -1;
// A tool gets this long to end after SIGTERM, and again after SIGKILL.
constexpr int kStopGraceMs = 1000;
constexpr int kStopPollUs = 10 * 1000;
constexpr int kMaxArgs = 12;

int g_child = kNoChild;

bool hasText(const char *text) { return text && text[0] != '\0'; }

// True once the child has ended and been reaped.
bool waitChild(int graceMs) {
    // Each pass sleeps 10 ms, so a 1000 ms grace gives 101 reap attempts, at waited 0 to 1000,
    // before it returns false.
    for (int waited = 0;; waited += kStopPollUs / 1000) {
        int exitCode = 0;
        if (Common_Reap_Child(g_child, &exitCode) != 0) return true;  // ended, or not ours any more
        if (waited >= graceMs) return false;
        Common_Sleep(0, kStopPollUs);
    }
}

}  // namespace

int update_fetch_Start(const UpdateInfo *job, const char *localPath) {
    if (!job || !localPath) return -1;
    // Ending an earlier tool first keeps g_child from losing track of a child that still runs.
    update_fetch_Stop();

    // The array is zero-filled, so the entry after the last argument is null. The longest list,
    // FTP with user, password and port, uses 10 of the 12 entries.
    const char *argv[kMaxArgs] = {};
    int n = 0;
    unsigned secretMask = 0;
    char port[16] = "";
    if (job->nPort > 0) std::snprintf(port, sizeof port, "%d", job->nPort);

    if (job->nTransMode == UPDATE_TRANS_TFTP) {
        argv[n++] = "tftp";
        argv[n++] = "-g";
        argv[n++] = "-l";
        argv[n++] = localPath;
        argv[n++] = "-r";
        argv[n++] = job->pszFilePath;
        argv[n++] = job->pszServer;
        if (port[0]) argv[n++] = port;
    } else if (job->nTransMode == UPDATE_TRANS_FTP) {
        argv[n++] = "ftpget";
        if (hasText(job->pszUserName) && hasText(job->pszPassword)) {
            argv[n++] = "-u";
            argv[n++] = job->pszUserName;
            argv[n++] = "-p";
            // The mask bit is the password's own index: after ftpget, -u, the user name and -p, n
            // is 4, so bit 16 marks argv[4].
            secretMask |= 1u << n;
            argv[n++] = job->pszPassword;
        }
        if (port[0]) {
            argv[n++] = "-P";
            argv[n++] = port;
        }
        argv[n++] = job->pszServer;
        argv[n++] = localPath;
        argv[n++] = job->pszFilePath;
    } else {
        return -1;
    }

    int child = kNoChild;
    if (Common_Spawn_Argv(argv, secretMask, &child) != 0) {
        LOG_ERROR("cannot start %s\n", argv[0]);
        return -1;
    }
    g_child = child;
    return 0;
}

bool update_fetch_Running() {
    if (g_child == kNoChild) return false;
    int exitCode = 0;
    // Any nonzero answer ends tracking, whether the child was reaped just now or is no longer
    // ours.
    if (Common_Reap_Child(g_child, &exitCode) == 0) return true;
    LOG_DEBUG("fetch ended, exit code %d\n", exitCode);
    g_child = kNoChild;
    return false;
}

bool update_fetch_Stop() {
    if (!update_fetch_Running()) return false;
    ::kill(g_child, SIGTERM);
    if (!waitChild(kStopGraceMs)) {
        ::kill(g_child, SIGKILL);
        if (!waitChild(kStopGraceMs)) LOG_ERROR("fetch %d does not end\n", g_child);
    }
    // g_child is cleared even when the child would not end, so a later Start spawns a fresh tool.
    g_child = kNoChild;
    return true;
}
