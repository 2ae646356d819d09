// Questions to the camera's local core service: one framed JSON request
// over a loopback TCP connection, one reply.
#pragma once

struct CommonJson;

inline constexpr const char *UPDATE_CORE_ADDRESS = "127.0.0.1";
inline constexpr int UPDATE_CORE_PORT = 10009;
inline constexpr int UPDATE_CORE_WAIT_MS = 3000;       // every question but one
inline constexpr int UPDATE_CORE_MAC_WAIT_MS = 6000;   // changing the MAC address

// A request envelope {"Header":{"Uri":uri,"Method":method}}, with an empty
// "Data" object when withData is set; null when memory is short.
CommonJson *update_core_NewRequest(const char *uri, const char *method, int withData);

// Sends request (the caller keeps it) and waits at most waitMs for each
// step. Returns 0 when a reply came whose "/Header/Code" is 0 or 200, and
// -1 otherwise. With reply not null, a reply that came is handed over
// in *reply (also one with another code); the caller deletes it.
int update_core_Ask(CommonJson *request, CommonJson **reply, int waitMs);

// Tests run their own core service on a free port.
void update_core_SetPort(int port);
