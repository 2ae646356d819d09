// The upgrade's progress on the web server's HTTP port. While flash is
// written the camera's web server is stopped, but the page that started
// the upgrade keeps polling the camera; this endpoint takes the port over
// and answers those polls, and nothing else, with the job's progress.
#pragma once

#include <atomic>
#include <cstddef>

struct CommonThreadRec;

// Where the endpoint takes its port and the job's state from; the agent
// installs the version record's and the job's at start-up.
struct ProgressEndpointSources {
    // The web server's HTTP port; *port left alone when unknown.
    int (*getHttpPort)(int *port);
    // 0 on success with the job's stage, progress and outcome.
    int (*getUpdatingStatus)(int *partial, int *progress, int *result);
};

// The port when the web server's is unknown (0) or not a port.
inline constexpr int PROGRESS_DEFAULT_PORT = 80;
inline constexpr int PROGRESS_LISTEN_BACKLOG = 10;
// Only this much of a request is looked at, in one receive.
inline constexpr size_t PROGRESS_REQUEST_MAX = 1024;
inline constexpr size_t PROGRESS_BODY_MAX = 128;
inline constexpr size_t PROGRESS_REPLY_MAX = 512;
// Pause before the port is tried again while another program holds it.
inline constexpr int PROGRESS_BIND_RETRY_MS = 1000;
// One wait for a connection; the stop request is looked at in between.
inline constexpr int PROGRESS_ACCEPT_WAIT_MS = 1000;
// Pause after a failed accept, so that a lack of descriptors does not spin.
inline constexpr int PROGRESS_ACCEPT_ERROR_PAUSE_MS = 100;
// Connections are served one at a time: one that sends nothing within
// this time is closed, so that a silent client cannot stop every poll.
inline constexpr int PROGRESS_RECV_TIMEOUT_MS = 500;
// After the reply the rest of a longer request is read and dropped for at
// most this long and this many bytes before the close; closing over
// unread bytes resets the connection, and a reset can destroy the reply
// before the client has read it.
inline constexpr int PROGRESS_LINGER_MS = 200;
inline constexpr size_t PROGRESS_LINGER_MAX = 16 * 1024;
// The job's last stage: the upgrade is complete.
inline constexpr int PROGRESS_STAGE_FINISHED = 7;

// True when the first PROGRESS_REQUEST_MAX bytes of data mention
// "GetProgress" or "frmUpgradeProgress" anywhere (binary-safe).
bool progress_endpoint_Matches(const char *data, size_t size);

// The progress a poll reports: 100 once the job reached its last stage,
// -1 after a failure, else the job's own figure.
int progress_endpoint_Reported(int partial, int progress, int result);

// The whole reply (status line, headers, the body as one chunk, the last
// chunk) into out. Returns its length, or -1 when it does not fit.
int progress_endpoint_BuildReply(int result, int progress, char *out, size_t size);

// Serves one accepted connection (closing it is the caller's): one
// receive within PROGRESS_RECV_TIMEOUT_MS, and the reply when it is a
// progress poll.
void progress_endpoint_HandleConnection(const ProgressEndpointSources *sources, int fd);

// One endpoint and its thread. The agent has one (CreateAndListenHttp);
// tests make their own.
struct ProgressEndpoint {
    // 1 while it runs; 0 before its start and after a stop.
    std::atomic<int> nState{0};
    // The port it listens on, 0 while it has none.
    std::atomic<int> nListenPort{0};
    // Bind attempts refused so far (the port was busy).
    std::atomic<int> nBindFailures{0};
    CommonThreadRec *hThread = nullptr;
    int nWakeFd = -1;
    ProgressEndpointSources sources{};
};

// Starts its thread. -1 ("state error" logged) when it already runs or
// the thread cannot be made.
int progress_endpoint_Start(ProgressEndpoint *endpoint);
// Ends its thread and waits for it; for owners that end (the agent's
// endpoint runs until the camera reboots).
void progress_endpoint_Stop(ProgressEndpoint *endpoint);

// The sources of the agent's endpoint, installed before its start.
void progress_endpoint_SetSources(const ProgressEndpointSources *sources);
// Starts the agent's endpoint: once in the life of the process; later
// calls log "state error" and return -1.
int CreateAndListenHttp();
