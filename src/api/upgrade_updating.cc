#include <cstring>

#include "api/resource.h"
#include "api/slot_members.h"
#include "api/upgrade_common.h"
#include "common/memory.h"
#include "common/thread.h"
#include "common/watchdog.h"
#include "core/stages.h"
#include "core/update_info.h"
#include "core/upgrade_task.h"

namespace {

// Over HTTP this code becomes status 400: the cancel was only requested.
constexpr int kCancelRequested = -103;

int cancelJob(UpdateInfo *job) {
    int code = 0;
    if (job->nUpdateStatus.nPartial != UPDATE_STAGE_FINISHED || job->nStatus != 0) {
        job->nUpdateStatus.nResult = UPDATE_RESULT_CANCEL;
        code = kCancelRequested;
        // The main loop ends a running job and removes its file. One that
        // has ended is past the loop, and a failed install keeps the file
        // it was given: as cancelled, it goes now instead of filling RAM.
        if (job->nStatus == 0) updateRemoveFetchedFile();
    }
    // Not under a task's installer: it may have stopped the watchdog for
    // the part it writes, and starts it again itself; the job's end starts
    // it in any case.
    if (job->lUpgradeHandle == -1) Wtdg_Start();
    return code;
}

CommonJson *jobStatus(UpdateInfo *job) TIDE_REQUIRES(UPDATE_LOCK) {
    UpdateStatus &st = job->nUpdateStatus;
    if (st.nPartial == UPDATE_STAGE_WRITING && job->nStatus != 0) {
        int progress = update_task_Progress(job->lUpgradeHandle);
        st.nProgress = progress;
        st.nPartProgress = progress;
    }
    CommonJson *out = upgrade_api::NewReply(0);
    const struct {
        const char *path;
        int value;
    } members[] = {
        {"Data/Partial", st.nPartial},
        {"Data/Progress", st.nProgress},
        {"Data/PartProgress", st.nPartProgress},
        {"Data/Status", st.nResult},
    };
    for (const auto &m : members) {
        if (out && !Common_Json_SetAttrValue(out, -1, m.path, COMMON_JSON_NUMBER, nullptr, m.value, 0)) {
            Common_Json_Delete(out);
            out = nullptr;
        }
    }
    // Added to the job's members: why it failed, for the tool's last line.
    if (out && job->pszReason) {
        Common_Json_SetAttrValue(out, -1, "Data/Reason", COMMON_JSON_STRING, job->pszReason, 0, 0);
        Common_Json_SetAttrValue(out, -1, "Data/ReasonText", COMMON_JSON_STRING, job->szReason, 0, 0);
    }
    upgrade_api::AddSlotMembers(out);
    return out;
}

}  // namespace

int updateUpdatingProc(const char *, CommonJson *request, CommonJson **reply) {
    UpdateInfo *job = update_info_Get();
    const char *uri = upgrade_api::ReadText(request, "/Header/Uri");
    const char *method = upgrade_api::ReadText(request, "/Header/Method");

    int code = -1;
    CommonJson *out = nullptr;
    {
        CommonLockGuard guard(*update_info_Lock());
        // Before the first Start the job has no path yet, and every path
        // under "/Update/Updating" addresses it.
        const int uriLength = static_cast<int>(std::strlen(job->szUri));
        if (uri && Common_StrniCmp(uri, job->szUri, uriLength) == 0) {
            if (Common_StriCmp(method, "delete") == 0) {
                code = cancelJob(job);
            } else if (Common_StriCmp(method, "get") == 0) {
                out = jobStatus(job);
                code = out ? 0 : -1;
            }
            // Uploading through this path is not offered: other methods get -1.
        }
    }
    upgrade_api::HandReply(reply, out, code);
    if (reply) upgrade_api::LogReply(*reply);
    return code;
}
