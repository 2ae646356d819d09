// The process: start-up in its fixed order, then the loop that wakes once
// a second and drives the one upgrade job through its stages.
#pragma once

#include <cstdint>

#include "transport/progress_endpoint.h"
#include "transport/server.h"

struct UpdateInfo;
struct UpdateVersionInfo;

inline constexpr const char *UPDATE_LOG_NAME = "tideUpdate_LOG";
inline constexpr unsigned UPDATE_LOG_LEVEL = 3;
inline constexpr int UPDATE_REQUEST_PORT = 10008;
// The watchdog time given while a job runs; the driver's time-out is half.
inline constexpr int UPDATE_JOB_WATCHDOG_SECONDS = 120;

using UpdateStageProc = int (*)(UpdateVersionInfo *version, UpdateInfo *job);

struct UpdateProcRow {
    int32_t partial;
    UpdateStageProc proc;
};

// The stage handlers by stage value.
extern const UpdateProcRow updateProcTable[];
extern const int updateProcTableSize;

// The handler of a stage, or null for a stage without one.
UpdateStageProc update_main_FindStage(int32_t partial);

// What follows a stage: nothing, or a reboot after a finished job or
// after a job that failed before the hand-over.
enum class UpdateAfterStage { None, RebootFinished, RebootFailed };
UpdateAfterStage update_main_AfterStage(int32_t partial, int32_t progress, int32_t result);

// What start-up takes from the floors above the loop: the handler the
// servers give every request to, and where the progress endpoint reads
// the web server's port and the job's progress. The process entry, the
// one place that sees every floor, fills it.
struct UpdateMainWiring {
    UpdateRequestProc request;
    const ProgressEndpointSources *progress;  // lives as long as the process
};

// Start-up: log, records, server settings, identity, custom settings,
// update lock, then the UDP and the TCP server. server must be
// value-initialised; it lives as long as the process.
void update_main_Start(UpdateServerCfg *server, const UpdateMainWiring &wiring);

// One pass of the loop after its one-second sleep: cancel, or one stage
// and the reboot decision, then the tick count.
void update_main_Step(UpdateVersionInfo *version, UpdateInfo *job);

// Start-up, then the loop; never returns.
[[noreturn]] void update_main_Run(const UpdateMainWiring &wiring);
