/*
 * Implements the echo handler used by transport tests and the echo agent. It first records each
 * call in the caller's EchoStats under its lock. It then reads the request's Data/Mode to fail,
 * sleep, wait on the stats' gate or send nothing. Otherwise it answers with a Header holding a
 * numeric Code and a Data copied from the request, with the interface, URI and optional padding
 * added.
 */
#include "transport/echo_handler.h"

#include <chrono>
#include <string>
#include <thread>

#include "common/memory.h"
#include "json/json.h"

namespace {

// Returns the string at path, or null when the member is absent or not a string, so callers can
// test the result and use it directly.
const char *Text(CommonJson *json, const char *path) {
    const char *text = nullptr;
    int type = -1;
    if (!Common_Json_GetAttrValue(json, -1, path, &type, &text, nullptr, nullptr)) return nullptr;
    return (type & 0xFF) == COMMON_JSON_STRING ? text : nullptr;
}

}  // namespace

int EchoHandler(const char *ifname, UpdateConn *, CommonJson *request, CommonJson **reply,
                void *userData) {
    CommonJson *data = request ? Common_Json_GetItem(request, -1, "Data") : nullptr;
    // Statistics are updated before any mode runs, so failing, slow and held requests are counted
    // too; lastData is cleared first, so a request without Data leaves it empty.
    if (auto *stats = static_cast<EchoStats *>(userData)) {
        std::lock_guard<std::mutex> hold(stats->lock);
        ++stats->calls;
        if (!request) ++stats->nullRequests;
        stats->lastIfname = ifname ? ifname : "(null)";
        stats->lastData.clear();
        if (char *text = data ? Common_Json_PrintUnformatted(data, nullptr) : nullptr) {
            stats->lastData = text;
            Common_Free(text, __func__, __LINE__);
        }
    }
    // Text is checked before it is used, so a null pointer never reaches the std::string
    // constructor; a missing or non-string Mode gives the plain echo.
    const std::string mode = data && Text(data, "Mode") ? Text(data, "Mode") : "";
    CommonJson *out = Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!out) return -1;
    Common_Json_SetAttrValue(out, -1, "Header", COMMON_JSON_OBJECT, nullptr, 0, 0);
    Common_Json_SetAttrValue(out, -1, "Header/Code", COMMON_JSON_NUMBER, nullptr, 0, 0);
    // The reply is handed back even with -1, so ownership passes to the caller on this path as
    // well.
    if (mode == "fail") {
        *reply = out;
        return -1;
    }
    if (mode == "slow") {
        int ms = 0;
        Common_Json_GetAttrValue(data, -1, "Ms", nullptr, nullptr, &ms, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (mode == "held") {
        if (auto *stats = static_cast<EchoStats *>(userData)) {
            std::unique_lock<std::mutex> hold(stats->lock);
            // Waits on the mutex that Release takes, with a predicate, so a release that came
            // before the wait, or a spurious wakeup, still ends it; without stats a held request
            // answers at once.
            stats->gate.wait(hold, [stats] { return stats->released; });
        }
    }
    if (mode == "none") {
        Common_Json_Delete(out);
        return 0;
    }
    // Data that is absent or not an object becomes an empty object, so Data/Ifname can still be
    // set; if the add fails the copy is deleted here because out never took it.
    CommonJson *copy = data && (data->type & 0xFF) == COMMON_JSON_OBJECT
                           ? Common_Json_Duplicate(data, 1)
                           : Common_Json_New(nullptr, COMMON_JSON_OBJECT, nullptr, 0, 0);
    if (!copy || Common_Json_AddItem(out, -1, "Data", copy) != 0) Common_Json_Delete(copy);
    Common_Json_SetAttrValue(out, -1, "Data/Ifname", COMMON_JSON_STRING, ifname ? ifname : "", 0,
                             0);
    if (const char *uri = request ? Text(request, "Header/Uri") : nullptr)
        Common_Json_SetAttrValue(out, -1, "Data/Uri", COMMON_JSON_STRING, uri, 0, 0);
    for (const char *member : {"SendType", "Connection"}) {
        if (const char *value = data ? Text(data, member) : nullptr)
            Common_Json_SetAttrValue(out, -1, (std::string("Header/") + member).c_str(),
                                     COMMON_JSON_STRING, value, 0, 0);
    }
    int size = 0;
    // Only a positive Size adds Pad; zero, negative or absent adds nothing.
    if (data && Common_Json_GetAttrValue(data, -1, "Size", nullptr, nullptr, &size, nullptr) &&
        size > 0) {
        std::string pad(static_cast<size_t>(size), 'x');
        Common_Json_SetAttrValue(out, -1, "Data/Pad", COMMON_JSON_STRING, pad.c_str(), 0, 0);
    }
    *reply = out;
    return 0;
}
