/*
 * Answers PrepareUpdate by marking the camera as updating, setting bPrepared and calling
 * killProcess. It then reports the free memory the fetched file must fit in, read from the
 * kernel's memory report.
 */
#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>

#include "api/resource.h"
#include "api/upgrade_common.h"
#include "common/watchdog.h"
#include "core/prepare.h"
#include "core/update_info.h"
#include "device/device_ops.h"

namespace {

constexpr const char *kMemInfo = "/proc/meminfo";
constexpr int kMemInfoLineMax = 127;
constexpr int kFreeSizeDigitsMax = 30;

}  // namespace

int upgrade_api::FreeMemoryKb() {
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(update_device_Path(kMemInfo).c_str(), "r"),
                                                std::fclose);
    if (!file) return -1;
    char line[kMemInfoLineMax + 1] = "";
    if (!std::fgets(line, sizeof line, file.get())) return -1;
    line[0] = '\0';
    if (!std::fgets(line, sizeof line, file.get())) return -1;
    // The label is skipped, so "MemFree:   51234 kB" yields 51234; at most 30 digits are taken,
    // and a value above INT_MAX returns INT_MAX at once rather than overflowing the int.
    const char *p = line;
    while (*p && !std::isdigit(static_cast<unsigned char>(*p))) ++p;
    long long kb = 0;
    for (int n = 0; n < kFreeSizeDigitsMax && std::isdigit(static_cast<unsigned char>(*p)); ++n, ++p) {
        kb = kb * 10 + (*p - '0');
        if (kb > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(kb);
}

int updatePrepareUpdateProc(const char *, CommonJson *, CommonJson **reply) {
    Wtdg_Feed();
    update_device_Ops().system("touch /tmp/updating");
    // The grace period starts again from the request, not from the end of
    // the stopping, which takes seconds.
    bPrepared = 1;
    killProcess();
    UPGRADE_LOG_AS(upgrade_api::kCallFunctions, COMMON_LOG_WARN, "[WARN ]", "/Update/PrepareUpdate\n");

    // The figure is read only after killProcess has returned.
    return upgrade_api::ReplyWithNumber(reply, "Data/FreeSize", upgrade_api::FreeMemoryKb());
}
