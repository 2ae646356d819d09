// Custom update settings: product-variant overrides of what the camera
// reports, read once at start-up from "/root/res/custom/update.json".
#pragma once

inline constexpr const char *UPDATE_CUSTOM_CFG = "/root/res/custom/update.json";
inline constexpr int UPDATE_CUSTOM_SENSOR_SIZE = 32;  // 31 characters and the terminator
// How long a camera whose services were stopped for an upgrade waits for
// a job before it restarts by itself ("RestartGraceSeconds"). Ten minutes
// let a person or a fleet tool fix a refused file and start again without
// a reboot in between, and bound a camera's time without video when the
// tool that stopped it is gone; the range keeps a value from making the
// wait useless or endless.
inline constexpr int UPDATE_RESTART_GRACE_DEFAULT_S = 600;
inline constexpr int UPDATE_RESTART_GRACE_MIN_S = 5;
inline constexpr int UPDATE_RESTART_GRACE_MAX_S = 86400;

// Reads the settings file. -1 when it cannot be opened, else 0 (a file
// that is not JSON or lacks the member changes nothing).
int update_load_custom();

// The sensor model named by the settings, or null when none was set.
// Written only during start-up, before the servers start.
const char *update_custom_GetSensorModel();

// The restart grace in seconds: the setting's when it is a number in range,
// else the default. Written only during start-up.
int update_custom_GetRestartGrace();

// Forgets what update_load_custom read (tests).
void update_custom_Reset();
