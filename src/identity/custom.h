// Custom update settings: product-variant overrides of what the camera
// reports, read once at start-up from "/root/res/custom/update.json".
#pragma once

inline constexpr const char *UPDATE_CUSTOM_CFG = "/root/res/custom/update.json";
inline constexpr int UPDATE_CUSTOM_SENSOR_SIZE = 32;  // 31 characters and the terminator

// Reads the settings file. -1 when it cannot be opened, else 0 (a file
// that is not JSON or lacks the member changes nothing).
int update_load_custom();

// The sensor model named by the settings, or null when none was set.
// Written only during start-up, before the servers start.
const char *update_custom_GetSensorModel();

// Forgets what update_load_custom read (tests).
void update_custom_Reset();
