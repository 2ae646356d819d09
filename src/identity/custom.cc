/*
 * Reads one JSON settings file, located through update_paths_Resolve and loaded with
 * updateLoadCfg. Two values from it are kept in file-level globals, which the getters return
 * unchanged. update_custom_Reset puts the globals back to their start state.
 */
#include "identity/custom.h"

#include <cstring>

#include "common/clock.h"
#include "common/log.h"
#include "identity/paths.h"
#include "identity/version.h"
#include "json/json.h"

namespace {
char g_sensorModel[UPDATE_CUSTOM_SENSOR_SIZE];
int g_sensorModelSet = 0;
int g_restartGrace = UPDATE_RESTART_GRACE_DEFAULT_S;
}  // namespace

int update_load_custom() {
    char path[UPDATE_PATH_MAX];
    if (!update_paths_Resolve(UPDATE_CUSTOM_CFG, path, sizeof path)) return -1;
    CommonJson *settings = nullptr;
    // When loading fails, a file that exists (present but not JSON) gives 0 and changes nothing;
    // an absent file gives -1.
    if (updateLoadCfg(path, &settings) != 0) {
        // updateLoadCfg has said why; an absent file is the usual case.
        return Common_File_IsExist(path) ? 0 : -1;
    }
    CommonJson *member = Common_cJSON_GetObjectItem(settings, "SensorModelCustom");
    if (member && (member->type & 0xFF) == COMMON_JSON_STRING && member->value) {
        // The copy stops one byte short, and the next line terminates the string. A 40-character
        // model therefore keeps its first 31 characters.
        std::strncpy(g_sensorModel, member->value, sizeof g_sensorModel - 1);
        g_sensorModel[sizeof g_sensorModel - 1] = 0;
        g_sensorModelSet = 1;
    }
    member = Common_cJSON_GetObjectItem(settings, "RestartGraceSeconds");
    // A value out of range, such as 3 or 100000, or a non-Number value keeps the current grace,
    // which is 600 after a reset.
    if (member && (member->type & 0xFF) == COMMON_JSON_NUMBER && member->intValue >= UPDATE_RESTART_GRACE_MIN_S &&
        member->intValue <= UPDATE_RESTART_GRACE_MAX_S)
        g_restartGrace = member->intValue;
    Common_Json_Delete(settings);
    return 0;
}

const char *update_custom_GetSensorModel() { return g_sensorModelSet ? g_sensorModel : nullptr; }

int update_custom_GetRestartGrace() { return g_restartGrace; }

// Also zeroes the buffer, so no earlier model text survives in it.
void update_custom_Reset() {
    g_sensorModelSet = 0;
    g_restartGrace = UPDATE_RESTART_GRACE_DEFAULT_S;
    std::memset(g_sensorModel, 0, sizeof g_sensorModel);
}
