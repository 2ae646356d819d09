#include "core/stages.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "common/log.h"
#include "common/memory.h"
#include "common/shell.h"
#include "common/thread.h"
#include "common/watchdog.h"
#include "core/fetch.h"
#include "core/local_file.h"
#include "core/prepare.h"
#include "core/update_info.h"
#include "core/upgrade_task.h"
#include "device/device_ops.h"
#include "identity/version.h"
#include "upgrade/board_type.h"
#include "upgrade/manifest_guard.h"
#include "upgrade/serial_board.h"
#include "upgrade/update_server.h"

namespace {

// A running fetch that shows no growth for more consecutive checks than
// this has stalled; once the fetch has ended, a missing or short file gets
// this many checks in all.
constexpr int kTransferStallLimit = 30;
constexpr unsigned kDigestTimeoutMs = 5000;
constexpr int kDigestOutputSize = 128;
constexpr size_t kDigestLength = 32;

bool hasText(const char *text) { return text && text[0] != '\0'; }

bool isFetchMode(int32_t mode) { return mode == UPDATE_TRANS_TFTP || mode == UPDATE_TRANS_FTP; }

std::string updateFile() { return update_device_Path(UPDATE_FILE_PATH); }

// Size of a file; a missing file counts as empty.
int64_t fileSize(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

void removeUpdateFile() { ::unlink(updateFile().c_str()); }

// A digest is 32 hexadecimal digits; anything shorter would let a prefix
// of the real digest pass the check.
bool isDigest(const char *text) {
    if (!text || std::strlen(text) != kDigestLength) return false;
    for (size_t i = 0; i < kDigestLength; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool digestMatches(const char *output, const char *expected) {
    if (!isDigest(expected)) return false;
    if (Common_StrniCmp(output, expected, static_cast<int>(kDigestLength)) != 0) return false;
    char after = output[kDigestLength];
    return after == '\0' || after == ' ' || after == '\t' || after == '\n';
}

void freeText(char *&text) {
    if (text) TIDE_FREE(text);
    text = nullptr;
}

}  // namespace

// The board type of the serial number, as the PC tool computes it too.
int update_stage_BoardType(UpdateVersionInfo *version) {
    if (!version) return 0;
    CommonLockGuard guard(version->lock);
    return static_cast<int>(update_board_type_OfSerial(version->SerialNumber));
}

namespace {

// The running firmware version for the task's version guard, copied under
// the record's lock (a discovery may reload it meanwhile).
void passRunningVersion(UpdateVersionInfo *version) {
    char text[UPDATE_GUARD_VERSION_SIZE] = "";
    if (version) {
        CommonLockGuard guard(version->lock);
        if (version->Version) std::strncat(text, version->Version, sizeof text - 1);
    }
    updateManifest_SetRunning(text);
}

// Closes the job's task, waiting for its installer to end.
void closeTask(UpdateInfo *job) {
    update_task_Close(job->lUpgradeHandle);
    job->lUpgradeHandle = -1;
}

int32_t clampToInt32(int64_t value) {
    return value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                        : static_cast<int32_t>(value);
}

}  // namespace

void updateRemoveFetchedFile() { removeUpdateFile(); }

int updateNormalProc(UpdateVersionInfo *, UpdateInfo *job) {
    if (!job) return 0;
    killProcess();
    job->nUpdateStatus.nPartial = UPDATE_STAGE_FETCHING;

    switch (job->nTransMode) {
    case UPDATE_TRANS_TFTP:
    case UPDATE_TRANS_FTP:
        if (!hasText(job->pszFilePath) || !hasText(job->pszServer)) {
            LOG_ERROR("Input parameters error.\n");
            updateInfoFree(job, UPDATE_RESULT_FAILED);
            return 0;
        }
        // A file left by an earlier job must not pass for this one's.
        removeUpdateFile();
        // A tool that cannot start leaves no file: the transfer check
        // reports it like any other failed fetch.
        update_fetch_Start(job, updateFile().c_str());
        job->nUpdateStatus.nPartial = UPDATE_STAGE_TRANSFER;
        break;
    case UPDATE_TRANS_LOCAL:
        job->nUpdateStatus.nPartial = UPDATE_STAGE_CHECK;
        break;
    default:
        break;
    }
    return 0;
}

int updateTransProc(UpdateVersionInfo *, UpdateInfo *job) {
    if (!job || !isFetchMode(job->nTransMode)) return 0;
    UpdateStatus &st = job->nUpdateStatus;
    const int64_t announced = job->nFileSize;  // 0 or less: no size announced
    const int64_t size = fileSize(updateFile());
    bool fetching = update_fetch_Running();

    // A slow or lossy link may pause many times over a long download: only
    // a tool that stops making progress is stalled.
    if (size != st.nLastSize && fetching) st.nFailCnt = 0;
    if (size == st.nLastSize) {
        if (size < announced || fetching) ++st.nFailCnt;
        if (st.nFailCnt > kTransferStallLimit) {
            update_fetch_Stop();
            fetching = false;
            if (size < announced) {
                LOG_ERROR("pstUpdateInfo->nUpdateStatus.nFailCnt = %d\n", st.nFailCnt);
                update_info_SetReason(job, UPDATE_REASON_TRANSFER, "%lld of %lld bytes arrived",
                                      static_cast<long long>(size), static_cast<long long>(announced));
                removeUpdateFile();
                updateInfoFree(job, UPDATE_RESULT_FAILED);
                return 0;
            }
        }
    }
    st.nLastSize = clampToInt32(size);

    if (size < announced) {
        st.nProgress = static_cast<int32_t>(size * 50 / announced);
        st.nPartProgress = static_cast<int32_t>(size * 100 / announced);
        return 0;
    }
    // Complete, longer than announced, or of unannounced size: once the
    // tool has finished writing, the digest decides.
    if (fetching) return 0;
    if (announced > 0 && size > announced) {
        LOG_WARN("file has %lld bytes, %lld announced\n", static_cast<long long>(size),
                 static_cast<long long>(announced));
    }
    st.nPartProgress = 100;
    st.nProgress = 0;
    st.nPartial = UPDATE_STAGE_CHECK;
    return 0;
}

int updateCheckProc(UpdateVersionInfo *, UpdateInfo *job) {
    if (!job) return 0;
    const bool local = job->nTransMode == UPDATE_TRANS_LOCAL;
    if (!job->nMd5sum || (local && !hasText(job->pszFilePath))) {
        LOG_ERROR("no digest or no file to check\n");
        removeUpdateFile();
        updateInfoFree(job, UPDATE_RESULT_FAILED);
        return 0;
    }
    if (local) {
        // Before the first read: the digest, the signature and the
        // installers all read the one file that no other user can change.
        const char *held = update_local_file_Hold(job->pszFilePath);
        char *copy = held ? TIDE_STRDUP(held) : nullptr;
        if (!copy) {
            update_info_SetReason(job, UPDATE_REASON_TASK, "the local file cannot be held out of other users' reach");
            removeUpdateFile();
            updateInfoFree(job, UPDATE_RESULT_FAILED);
            return 0;
        }
        freeText(job->pszFilePath);
        job->pszFilePath = copy;
    }
    const std::string file = local ? std::string(job->pszFilePath) : updateFile();

    char output[kDigestOutputSize] = "";
    const char *argv[] = {"md5sum", file.c_str(), nullptr};
    if (Common_Exe_Argv(argv, 0, kDigestTimeoutMs, output, sizeof output) != 0) {
        LOG_ERROR("Get Md5 Fail!!!!!!!!!!\n");
    } else if (digestMatches(output, job->nMd5sum)) {
        job->nUpdateStatus.nPartial = UPDATE_STAGE_HANDOVER;
        return 0;
    } else {
        LOG_ERROR("buf = %s\npstUpdateInfo->nMd5sum = %s\n", output, job->nMd5sum);
        update_info_SetReason(job, UPDATE_REASON_DIGEST, "MD5 %.32s, expected %s", output, job->nMd5sum);
    }
    removeUpdateFile();
    if (local) update_local_file_Remove(job->pszFilePath);
    updateInfoFree(job, UPDATE_RESULT_FAILED);
    return 0;
}

int updateEraseProc(UpdateVersionInfo *version, UpdateInfo *job) {
    if (!job) return 0;
    passRunningVersion(version);
    const bool local = job->nTransMode == UPDATE_TRANS_LOCAL;
    // A held file has no board type file beside it: the one beside the
    // file as it was uploaded counts, and one that cannot be named refuses
    // the file as the task refuses it.
    int boardType = update_stage_BoardType(version);
    const bool named = !local || update_board_type_Read(update_local_file_HeldFrom(), &boardType) !=
                                     UpdateBoardTypeRead::TooLong;
    update_task_SetBoardType(boardType);
    int handle = -1;
    if (isFetchMode(job->nTransMode)) {
        handle = update_task_Open(updateFile().c_str());
    } else if (local && named) {
        handle = update_task_Open(job->pszFilePath);
    }
    if (handle < 0) {
        LOG_ERROR("lUpgradeHandle error!!!!!!!!!!\n");
        update_info_SetReason(job, UPDATE_REASON_TASK, "the upgrade task did not take the file");
        removeUpdateFile();
        updateInfoFree(job, UPDATE_RESULT_FAILED);
        return 0;
    }
    job->lUpgradeHandle = handle;
    job->nUpdateStatus.nPartial = UPDATE_STAGE_WRITING;
    return 0;
}

int updateWriteProc(UpdateVersionInfo *, UpdateInfo *job) {
    if (!job) return 0;
    const int state = update_task_State(job->lUpgradeHandle);
    UpdateStatus &st = job->nUpdateStatus;
    switch (state) {
    case UPDATE_STATE_FINISHED:
        LOG_DEBUG("Upgrade status[%d]: FINISH !!!\n", state);
        LOG_ERROR("update finish!!!!!!!!!!!!!!\n");
        closeTask(job);
        st.nProgress = 100;
        st.nPartProgress = 100;
        st.nPartial = UPDATE_STAGE_FINISHED;
        removeUpdateFile();
        if (job->nTransMode == UPDATE_TRANS_LOCAL) update_local_file_Remove(job->pszFilePath);
        updateInfoFree(job, UPDATE_RESULT_OK);
        break;
    case UPDATE_STATE_UPDATING:
        // A cancel is the main loop's to end, once the installer has:
        // closing the task here would wait for it.
        LOG_DEBUG("Upgrade status[%d]: UPDATING !!!\n", state);
        break;
    case UPDATE_STATE_FAILED:
        // The file stays: what went wrong can be looked at on the camera.
        LOG_ERROR("Upgrade status[%d]: FAILED !!!\n", state);
        updateInfoFree(job, UPDATE_RESULT_FAILED);
        break;
    default:
        LOG_ERROR("Upgrade status: UNKNOWN !!!\n");
        if (state == -1) updateInfoFree(job, UPDATE_RESULT_FAILED);
        break;
    }
    return 0;
}

int updateInfoFree(UpdateInfo *job, int result) {
    if (!job) return 0;
    // What an interrupted fetch leaves is never a valid file, and the tool
    // may have created it after the caller removed it.
    if (update_fetch_Stop()) removeUpdateFile();
    freeText(job->pszFilePath);
    freeText(job->nMd5sum);
    freeText(job->pszServer);
    freeText(job->pszUserName);
    freeText(job->pszPassword);
    if (job->lUpgradeHandle != -1) {
        update_task_Close(job->lUpgradeHandle);
        job->lUpgradeHandle = -1;
        // The task thread has been joined: what it kept is whole.
        if (result == UPDATE_RESULT_FAILED)
            update_info_SetReason(job, update_reason_TaskCode(), "%s", update_reason_TaskText());
    }
    if (result == UPDATE_RESULT_CANCEL) update_info_SetReason(job, UPDATE_REASON_CANCELLED, "cancelled");
    // A file the job ended without removing goes back under its name.
    update_local_file_Release();
    job->nUpdateStatus.nResult = result;
    job->nStatus = 0;
    Wtdg_Start();
    return 0;
}
