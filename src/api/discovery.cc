/*
 * Builds the discovery reply, which describes the camera to any tool that asks.
 * updateDiscoveryProc reloads the shared version record at most once per
 * UPDATE_DISCOVERY_RELOAD_SECONDS, then writes the serial number, the eth0 and wlan0 addresses,
 * the record's members, the local time, the uptime and the upgrade state. Every read of the record
 * happens under its lock. The processor code comes from a chip register through read_reg and
 * getCpuType. The upgrade state text is built by update_discovery_StateText from
 * GetUpdateUpdatingStatus, which first copies the writing task's progress into the shared job.
 */
#include "api/discovery.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/json_util.h"
#include "api/resource.h"
#include "api/signed_request.h"
#include "api/slot_members.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/netinfo.h"
#include "common/thread.h"
#include "core/update_info.h"
#include "core/upgrade_task.h"
#include "identity/custom.h"
#include "identity/version.h"
#include "json/json.h"
#include "platform/chip.h"

namespace {

// Wall-clock seconds of the last reload; 0 until the first discovery.
// A 32-bit word: the camera's processor has no 64-bit atomics.
std::atomic<int32_t> g_lastReload{0};

// One row per known chip: getCpuType compares the register word with word exactly and reports
// model and code of the first equal row.
struct CpuRow {
    uint32_t word;
    const char *model;
    const char *code;
};

constexpr CpuRow kCpus[] = {
    {0x11111111, "T31N", "JZC12"},  {0x22221111, "T31X", "JZC13"},  {0x33331111, "T31L", "JZC11"},
    {0x44442222, "T31A", "JZC16"},  {0x55551111, "T31ZL", "JZC14"}, {0x66661111, "T31ZX", "JZC15"},
    {0xCCCC2222, "T31AL", "JZC17"},
};
// "UNKNOW" is 6 characters, which with its terminator fits UPDATE_CPU_TEXT_SIZE (7), as do the
// 5-character models and codes of the rows.
constexpr const char *kUnknownCpu = "UNKNOW";

// The members written from the version record, in reply order. Exactly
// one of text and number is set, except for the two that have their own
// source (sensor model, processor code).
enum class Special { None, SensorModel, Cpu };

// text and number are pointers to members of the record; writeRecordMembers writes through
// whichever is set, or takes the special path.
struct RecordMember {
    const char *path;
    char *UpdateVersionInfo::*text;
    int UpdateVersionInfo::*number;
    Special special;
};

constexpr RecordMember kRecordMembers[] = {
    {"/Data/HttpPort", nullptr, &UpdateVersionInfo::HttpPort, Special::None},
    {"/Data/HttpsPort", nullptr, &UpdateVersionInfo::HttpsPort, Special::None},
    {"/Data/OnvifPort", nullptr, &UpdateVersionInfo::OnvifPort, Special::None},
    {"/Data/OnvifAdaptiveIp", nullptr, &UpdateVersionInfo::OnvifAdaptiveIp, Special::None},
    {"/Data/RtspEnable", nullptr, &UpdateVersionInfo::RtspEnable, Special::None},
    {"/Data/RtspPort", nullptr, &UpdateVersionInfo::RtspPort, Special::None},
    {"/Data/RtspHttpPort", nullptr, &UpdateVersionInfo::RtspHttpPort, Special::None},
    {"Data/IotQrCode", &UpdateVersionInfo::IotQrCode, nullptr, Special::None},
    {"Data/DeviceName", &UpdateVersionInfo::DeviceName, nullptr, Special::None},
    {"Data/ProductName", &UpdateVersionInfo::ProductName, nullptr, Special::None},
    {"Data/DeviceType", &UpdateVersionInfo::DeviceType, nullptr, Special::None},
    {"Data/DeviceTypeString", &UpdateVersionInfo::DeviceTypeString, nullptr, Special::None},
    {"Data/DeviceModel", &UpdateVersionInfo::DeviceModel, nullptr, Special::None},
    {"Data/CustomerSN", &UpdateVersionInfo::CustomerSN, nullptr, Special::None},
    {"Data/Country", &UpdateVersionInfo::Country, nullptr, Special::None},
    {"Data/City", &UpdateVersionInfo::City, nullptr, Special::None},
    {"Data/Web", &UpdateVersionInfo::Web, nullptr, Special::None},
    {"Data/Tel", &UpdateVersionInfo::Tel, nullptr, Special::None},
    {"Data/Copyright", &UpdateVersionInfo::Copyright, nullptr, Special::None},
    {"Data/Manufacturer", &UpdateVersionInfo::Manufacturer, nullptr, Special::None},
    {"Data/Brand", &UpdateVersionInfo::Brand, nullptr, Special::None},
    {"Data/Customer", &UpdateVersionInfo::Customer, nullptr, Special::None},
    {"Data/SensorModel", &UpdateVersionInfo::SensorModel, nullptr, Special::SensorModel},
    {"Data/IsOfDome", nullptr, &UpdateVersionInfo::IsOfDome, Special::None},
    {"Data/IsOfIr", nullptr, &UpdateVersionInfo::IsOfIr, Special::None},
    {"Data/LensSupport", nullptr, &UpdateVersionInfo::LensSupport, Special::None},
    {"Data/LensDrvType", &UpdateVersionInfo::LensDrvType, nullptr, Special::None},
    {"Data/szLensType", &UpdateVersionInfo::szLensType, nullptr, Special::None},
    {"Data/IrisSupport", nullptr, &UpdateVersionInfo::IrisSupport, Special::None},
    {"Data/IrisType", &UpdateVersionInfo::IrisType, nullptr, Special::None},
    {"Data/Version", &UpdateVersionInfo::Version, nullptr, Special::None},
    {"Data/SvnNumber", nullptr, &UpdateVersionInfo::SvnNumber, Special::None},
    {"Data/HardVersion", &UpdateVersionInfo::HardVersion, nullptr, Special::None},
    {"Data/BuildDate", &UpdateVersionInfo::BuildDate, nullptr, Special::None},
    {"Data/ProductDate", &UpdateVersionInfo::ProductDate, nullptr, Special::None},
    {"Data/Hardware", &UpdateVersionInfo::Hardware, nullptr, Special::None},
    {"Data/Cpu", nullptr, nullptr, Special::Cpu},
    {"Data/UUID", &UpdateVersionInfo::UUID, nullptr, Special::None},
    {"Data/AuthMethod", &UpdateVersionInfo::AuthMethod, nullptr, Special::None},
};

// Re-reads the record from the core service and the files when the wall
// clock has moved 10 seconds or more (either way) since the last reload.
// Of several requests arriving together only one reloads.
void reloadIfDue(UpdateVersionInfo *version) {
    // The age is taken as an absolute difference in 64 bits, so a clock set backwards also counts.
    // With last 100, now 95 gives age 5 and no reload, while now 112 gives age 12. The
    // compare-exchange lets only the thread that still sees the old last reload; any other
    // returns. With last still 0, the age is the current seconds, so the first discovery reloads.
    int seconds = 0;
    Common_GetCurrentTime(&seconds, nullptr);
    const int32_t now = seconds;
    int32_t last = g_lastReload.load();
    const int64_t age = now > last ? int64_t{now} - last : int64_t{last} - now;
    if (age < UPDATE_DISCOVERY_RELOAD_SECONDS || !g_lastReload.compare_exchange_strong(last, now)) return;
    // LoadVer makes the lock when the record has none yet.
    update_version_LoadVer(version, 1, 1);
    CommonLockGuard guard(version->lock);
    // The second load runs under the lock, after update_version_LoadVer above.
    updateLoadVer(version);
}

// Owns the four strings that Common_GetLocalNetInfo hands back. The destructor passes all four to
// Common_Free, whether the read succeeded or not. Copying is deleted so that no two objects free
// the same strings.
struct NetValues {
    char *ip = nullptr;
    char *mask = nullptr;
    char *gateway = nullptr;
    char *mac = nullptr;
    NetValues() = default;
    NetValues(const NetValues &) = delete;
    NetValues &operator=(const NetValues &) = delete;
    ~NetValues() {
        for (char *p : {ip, mask, gateway, mac}) Common_Free(p, "updateDiscoveryProc", __LINE__);
    }
    bool read(const char *ifname) { return Common_GetLocalNetInfo(ifname, 0, &ip, &mask, &gateway, &mac) == 0; }
};

void writeNet(CommonJson *reply, const char *prefix, const NetValues &net) {
    // The longest path written is "/Data/Wifi/Netmask", 18 characters, well inside 48.
    char path[48];
    const char *keys[] = {"Ipv4", "Netmask", "Gateway", "Mac"};
    const char *values[] = {net.ip, net.mask, net.gateway, net.mac};
    for (int i = 0; i < 4; ++i) {
        std::snprintf(path, sizeof path, "%s/%s", prefix, keys[i]);
        update_json_SetText(reply, path, values[i]);
    }
}

void writeRecordMembers(CommonJson *reply, UpdateVersionInfo *version) {
    for (const RecordMember &m : kRecordMembers) {
        switch (m.special) {
            case Special::SensorModel: {
                // A custom sensor model, when there is one, replaces the record's.
                const char *custom = update_custom_GetSensorModel();
                update_json_SetText(reply, m.path, custom ? custom : version->*m.text);
                break;
            }
            case Special::Cpu: {
                char model[UPDATE_CPU_TEXT_SIZE];
                char code[UPDATE_CPU_TEXT_SIZE];
                // getCpuType returns 0 whenever both buffers exist, so an unknown chip is reported
                // as "UNKNOW", not left out.
                if (getCpuType(model, code) == 0) update_json_SetText(reply, m.path, code);
                break;
            }
            case Special::None:
                if (m.text)
                    update_json_SetText(reply, m.path, version->*m.text);
                else
                    update_json_SetInt(reply, m.path, version->*m.number);
                break;
        }
    }
}

}  // namespace

// With last at 0, the next discovery's age is the current seconds, so it reloads.
void update_discovery_ResetReload() { g_lastReload = 0; }

bool update_discovery_StateText(int partial, int progress, int result, char *out, int size) {
    if (!out || size <= 0) return false;
    // Stage 0 with progress 0 means there is nothing to report, and no text is written.
    if (progress == 0 && partial == 0) return false;
    // The result is tested first, so a failure shows even at 100. Result 5 gives "ErrorCode,5";
    // otherwise progress 0 gives "Preparing", 100 gives "Finished", and 42 gives "Upgrading,42%"
    // ("%%" prints one percent sign).
    if (result != 0)
        std::snprintf(out, static_cast<size_t>(size), "ErrorCode,%d", result);
    else if (progress == 0)
        std::snprintf(out, static_cast<size_t>(size), "Preparing");
    else if (progress == 100)
        std::snprintf(out, static_cast<size_t>(size), "Finished");
    else
        std::snprintf(out, static_cast<size_t>(size), "Upgrading,%d%%", progress);
    return true;
}

int GetUpdateUpdatingStatus(int *partial, int *progress, int *result) {
    if (!partial || !progress || !result) {
        LOG_ERROR("parameters error\n");
        return -1;
    }
    UpdateInfo *job = update_info_Get();
    // While the task writes, its progress is the job's.
    if (job->nUpdateStatus.nPartial.load() == UPDATE_STAGE_WRITING && job->nStatus.load() != 0) {
        // Written back into the job, so later readers of the job also see the task's progress. The
        // three values below are loaded one by one, not as one snapshot.
        const int taskProgress = update_task_Progress(job->lUpgradeHandle.load());
        job->nUpdateStatus.nProgress = taskProgress;
        job->nUpdateStatus.nPartProgress = taskProgress;
    }
    *partial = job->nUpdateStatus.nPartial.load();
    *progress = job->nUpdateStatus.nProgress.load();
    *result = job->nUpdateStatus.nResult.load();
    return 0;
}

unsigned read_reg(unsigned address) {
    uint32_t value = 0;
    if (Platform_Chip_ReadWord(address, &value) != 0) {
        std::printf("mmap failed\n");
        std::fflush(stdout);
        // 0 matches no row of kCpus, so a failed read ends in "UNKNOW".
        return 0;
    }
    std::printf("read_reg : 0x%x is 0x%x\n", address, value);
    std::fflush(stdout);
    return value;
}

int getCpuType(char *model, char *code) {
    if (!model || !code) {
        std::printf("getCpuType param error");
        std::fflush(stdout);
        return -1;
    }
    const uint32_t word = read_reg(UPDATE_CPU_REGISTER);
    const char *m = kUnknownCpu;
    const char *c = kUnknownCpu;
    for (const CpuRow &row : kCpus) {
        if (row.word == word) {
            m = row.model;
            c = row.code;
            break;
        }
    }
    // Both buffers are filled on every path that returns 0.
    std::snprintf(model, UPDATE_CPU_TEXT_SIZE, "%s", m);
    std::snprintf(code, UPDATE_CPU_TEXT_SIZE, "%s", c);
    return 0;
}

int updateDiscoveryProc(const char *, CommonJson *, CommonJson **reply) {
    if (!reply) return -1;
    UpdateVersionInfo *version = update_version_GetHandle();
    if (!version) {
        LOG_ERROR("The version handle is NULL.\n");
        return -1;
    }
    // The reply is made before the reload, so a failed allocation costs no reload.
    CommonJson *out = update_json_NewReply(0, true, true);
    if (!out) {
        LOG_INFO("Common json new failed.\n");
        return -1;
    }

    reloadIfDue(version);

    bool hasSerial = false;
    {
        CommonLockGuard guard(version->lock);
        hasSerial = version->SerialNumber && *version->SerialNumber;
    }
    if (!hasSerial) {
        LOG_ERROR("The device serial number is NULL!!!\n");
        // A missing or empty serial number makes the record initialise again before the serial
        // number is written; the value written may still be null.
        update_version_Init(version);
    }
    {
        CommonLockGuard guard(version->lock);
        update_json_SetText(out, "/Data/SerialNumber", version->SerialNumber);
    }

    NetValues wired;
    // The wireless members go into a "/Data/Wifi" object, which is only made when wlan0 could be
    // read.
    const bool wiredRead = wired.read("eth0");
    if (wiredRead) writeNet(out, "/Data", wired);
    NetValues wireless;
    if (wireless.read("wlan0") && Common_Json_SetAttrValue(out, -1, "/Data/Wifi", COMMON_JSON_OBJECT, nullptr, 0, 0))
        writeNet(out, "/Data/Wifi", wireless);

    {
        CommonLockGuard guard(version->lock);
        const char *mac = wiredRead ? wired.mac : nullptr;
        // The record's MAC follows eth0. It is replaced when it differs, and set to null when eth0
        // could not be read.
        if (!mac || Common_StrCmp(version->Mac, mac) != 0) update_version_SetText(&version->Mac, mac);
    }

    update_json_SetText(out, "Data/System", "linux");
    update_json_SetInt(out, "/Data/UpdatePort", UPDATE_PORT);
    update_json_SetInt(out, "/Data/TranMask", UPDATE_TRAN_MASK);

    // The record members are written only once the record is ready.
    if (version->ready) {
        CommonLockGuard guard(version->lock);
        writeRecordMembers(out, version);
    }

    CommonTime now{};
    Common_GetLocalTime(&now);
    char dateTime[32];
    // 14 digits, four for the year and two for each other field, zero-padded, so hour 9 becomes
    // "09".
    std::snprintf(dateTime, sizeof dateTime, "%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    update_json_SetText(out, "/Data/DateTime", dateTime);
    int uptime = 0;
    Common_GetSystemCount(&uptime, nullptr);
    update_json_SetInt(out, "/Data/RunTimeSec", uptime);

    int partial = 0;
    int progress = 0;
    int result = 0;
    char state[UPDATE_STATE_TEXT_SIZE];
    // UpgradeStatus is present only while there is a state to report.
    if (GetUpdateUpdatingStatus(&partial, &progress, &result) == 0 &&
        update_discovery_StateText(partial, progress, result, state, sizeof state))
        update_json_SetText(out, "/Data/UpgradeStatus", state);
    // What a tool needs to change this camera, when it asks for signatures.
    update_auth_Advertise(out);
    // The slot members are the last ones added to the reply.
    upgrade_api::AddSlotMembers(out);

    *reply = out;
    return 0;
}
