/*
 * Handles POST "/Update/Start". Under the update lock it refuses a Start while the job's status is
 * non-zero; otherwise it clears the previous job, takes the transfer mode, reboot time and restore
 * flag, checks the paths, and fills the job for the main loop. Every outcome goes out through
 * HandReply, so a refusal without a reply of its own still carries code -1.
 */
#include <cstdio>
#include <cstring>

#include "api/resource.h"
#include "api/upgrade_common.h"
#include "common/clock.h"
#include "common/memory.h"
#include "common/thread.h"
#include "common/watchdog.h"
#include "core/local_file.h"
#include "core/update_info.h"
#include "device/device_ops.h"
#include "platform/flash_switch.h"

namespace {

constexpr int kReplyTimeout = 60;
constexpr int kRebootTimeMin = 6;
constexpr int kRebootTimeMax = 20;
constexpr int kRebootTimeUnset = -1;
constexpr int kIdSecondsModulo = 32768;
constexpr int kIdSeqModulo = 256;

// Under the update lock. The counter is the low 8 bits of the job Id, so
// that two Starts in one second differ.
int nUpdateSeq = 0;
int g_jobId = 0;

// The high half holds the wall-clock seconds modulo 32768 and the low byte holds the counter. At
// 100000 s with counter 1, the Id is 1696 * 65536 + 1 = 111149057, and the largest, 32767 * 65536
// + 255, still fits a positive int.
int nextJobId() {
    int seconds = 0;
    Common_GetCurrentTime(&seconds, nullptr);
    nUpdateSeq = (nUpdateSeq + 1) % kIdSeqModulo;
    return (seconds % kIdSecondsModulo) * 65536 + nUpdateSeq;
}

char *copyText(const char *text) { return text ? TIDE_STRDUP(text) : nullptr; }

// The five strings a job owns are released and nulled here, before update_info_Clear runs on the
// job.
void freeTexts(UpdateInfo *job) TIDE_REQUIRES(UPDATE_LOCK) {
    for (char **text : {&job->pszFilePath, &job->nMd5sum, &job->pszServer, &job->pszUserName,
                        &job->pszPassword}) {
        if (*text) TIDE_FREE(*text);
        *text = nullptr;
    }
}

// The fetch tools take the server and the remote path as plain arguments:
// a value beginning with '-' would be read as one of their options.
const char *optionLikeMember(CommonJson *request, int mode) {
    // Only TFTP and FTP name a server; for a local file the null entry is skipped and FilePath
    // alone is checked.
    const char *server = mode == UPDATE_TRANS_TFTP  ? "/Data/TftpServer"
                         : mode == UPDATE_TRANS_FTP ? "/Data/FtpServer"
                                                    : nullptr;
    for (const char *path : {"/Data/FilePath", server}) {
        if (!path) continue;
        const char *text = upgrade_api::ReadText(request, path);
        // The returned path keeps its "/Data/" prefix, which the caller strips for the Describe
        // text.
        if (text && text[0] == '-') return path;
    }
    return nullptr;
}

// The Describe of a Start refused while a job runs; tools match it.
constexpr const char *kBusy = "busy with another upgrade";

CommonJson *refusal(const char *describe) {
    CommonJson *out = upgrade_api::NewReply(-1);
    if (out) Common_Json_SetAttrValue(out, -1, "Header/Describe", COMMON_JSON_STRING, describe, 0, 0);
    return out;
}

// A local file is deleted when its job ends, so a job may name only a
// file that was uploaded to the camera. The reason, or null when the path
// is acceptable.
const char *localFileRefusal(CommonJson *request) {
    const char *path = upgrade_api::ReadText(request, "/Data/FilePath");
    // The length is checked first, so an over-long path is refused with its own reason before
    // update_local_file_Allowed sees it.
    if (path && std::strlen(path) > static_cast<size_t>(UPDATE_LOCAL_PATH_MAX))
        return "FilePath is longer than 255 characters";
    if (!update_local_file_Allowed(path)) return "FilePath must name a plain file in /tmp or /update";
    return nullptr;
}

// Fills the job from the request and builds the reply; the job runs from
// the main loop's next iteration.
CommonJson *acceptJob(UpdateInfo *job, CommonJson *request) TIDE_REQUIRES(UPDATE_LOCK) {
    using upgrade_api::ReadNumber;
    using upgrade_api::ReadText;
    job->nMd5sum = copyText(ReadText(request, "/Data/Md5sum"));
    job->pszFilePath = copyText(ReadText(request, "/Data/FilePath"));
    // A missing or non-numeric FileSize or port leaves whatever value update_info_Clear gave the
    // job.
    ReadNumber(request, "/Data/FileSize", &job->nFileSize);
    if (job->nTransMode == UPDATE_TRANS_TFTP) {
        job->pszServer = copyText(ReadText(request, "/Data/TftpServer"));
        ReadNumber(request, "/Data/TftpPort", &job->nPort);
    } else if (job->nTransMode == UPDATE_TRANS_FTP) {
        job->pszServer = copyText(ReadText(request, "/Data/FtpServer"));
        ReadNumber(request, "/Data/FtpPort", &job->nPort);
        job->pszUserName = copyText(ReadText(request, "/Data/UserName"));
        job->pszPassword = copyText(ReadText(request, "/Data/Password"));
    }

    g_jobId = nextJobId();
    // The URI takes the form "/Update/Updating/111149057", and the Updating resource accepts any
    // request whose URI begins with it.
    std::snprintf(job->szUri, sizeof job->szUri, "/Update/Updating/%d", g_jobId);
    CommonJson *out = upgrade_api::NewReply(0);
    if (out && (!Common_Json_SetAttrValue(out, -1, "Data/Timeout", COMMON_JSON_NUMBER, nullptr, kReplyTimeout, 0) ||
                !Common_Json_SetAttrValue(out, -1, "Data/Uri", COMMON_JSON_STRING, job->szUri, 0, 0))) {
        Common_Json_Delete(out);
        out = nullptr;
    }
    if (out) {
        char *text = Common_Json_PrintUnformatted(out, nullptr);
        UPGRADE_LOG_AS(upgrade_api::kStartFunction, COMMON_LOG_INFO, "[INFO ]", "pJsonOut:%s \n",
                       text ? text : "");
        if (text) TIDE_FREE(text);
    }
    Wtdg_Feed();
    // Set last, still under the lock, so every later Start is refused with kBusy; a reply that
    // failed to build still leaves the job accepted with code 0.
    job->nStatus = 1;
    return out;
}

}  // namespace

int updateStartUpgradeProc(const char *, CommonJson *request, CommonJson **reply) {
    using upgrade_api::kStartFunction;
    const UpdateDeviceOps &ops = update_device_Ops();
    UpdateInfo *job = update_info_Get();

    // This runs before the lock and for every Start, including the ones that are refused.
    ops.system("touch /tmp/updating");
    Platform_FlashSwitch_SetGlobal(0);
    UPGRADE_LOG_AS(kStartFunction, COMMON_LOG_INFO, "[INFO ]", "update Info:nStatus = %d\n",
                   static_cast<int>(job->nStatus));

    int code = -1;
    CommonJson *out = nullptr;
    {
        CommonLockGuard guard(*update_info_Lock());
        if (job->nStatus != 0) {
            UPGRADE_LOG_AS(kStartFunction, COMMON_LOG_ERROR, "[ERROR]", "Updating[%d]!!!!\n", g_jobId);
            out = refusal(kBusy);
        } else {
            freeTexts(job);
            update_info_Clear(job);
            int mode = UPDATE_TRANS_NONE;
            // The mode stays UPDATE_TRANS_NONE when TransMode is absent, and the check below
            // refuses that.
            upgrade_api::ReadNumber(request, "/Data/TransMode", &mode);
            job->nTransMode = mode;

            // A missing RebootTime, or the value -1, keeps the current nRebootTime; any other
            // value outside 6 to 20 becomes 20, so 3 and 25 both give 20 while 12 is kept.
            int rebootTime = kRebootTimeUnset;
            if (upgrade_api::ReadNumber(request, "/Data/RebootTime", &rebootTime) &&
                rebootTime != kRebootTimeUnset) {
                if (rebootTime < kRebootTimeMin || rebootTime > kRebootTimeMax) rebootTime = kRebootTimeMax;
                nRebootTime = rebootTime;
            }
            int restore = 0;
            if (upgrade_api::ReadNumber(request, "/Data/NeedRestore", &restore) && restore != 0) {
                ops.system("touch /tmp/updating_restore");
            }

            if (mode != UPDATE_TRANS_TFTP && mode != UPDATE_TRANS_FTP && mode != UPDATE_TRANS_LOCAL) {
                // No reply is built here, so HandReply sends {"Header":{"Code":-1}} without a
                // Describe.
                UPGRADE_LOG_AS(kStartFunction, COMMON_LOG_ERROR, "[ERROR]", "nTransMode[%d] not support!!!!\n",
                               mode);
            } else if (const char *member = optionLikeMember(request, mode)) {
                UPGRADE_LOG_AS(kStartFunction, COMMON_LOG_ERROR, "[ERROR]", "%s must not begin with '-'\n",
                               member);
                char describe[96];
                // Stripping "/Data/" gives text such as "FtpServer must not begin with '-'", and
                // the longest member name fits in the 96 bytes.
                std::snprintf(describe, sizeof describe, "%s must not begin with '-'",
                              member + std::strlen("/Data/"));
                out = refusal(describe);
            } else if (const char *reason = mode == UPDATE_TRANS_LOCAL ? localFileRefusal(request) : nullptr) {
                UPGRADE_LOG_AS(kStartFunction, COMMON_LOG_ERROR, "[ERROR]", "%s\n", reason);
                out = refusal(reason);
            } else {
                out = acceptJob(job, request);
                code = 0;
            }
        }
    }
    UPGRADE_LOG_AS(upgrade_api::kCallFunctions, COMMON_LOG_WARN, "[WARN ]", "/Update/Start\n");

    upgrade_api::HandReply(reply, out, code);
    return code;
}
