// POST "/Update/Restore": the restart a camera makes by itself once the
// grace period after a PrepareUpdate, a cancel or a failed install has
// passed, asked for at once. Services that run need no restart, and a job
// that runs is never cut short: the restart comes once it has ended
// without success (success reboots anyway).
#include "api/resource.h"
#include "api/upgrade_common.h"
#include "core/update_info.h"

int updateRestoreProc(const char *, CommonJson *, CommonJson **reply) {
    if (bstart.load()) bRestartRequested = 1;
    upgrade_api::HandReply(reply, nullptr, 0);
    return 0;
}
