// Client of the camera's local core service: one TCP connection per
// question, one framed JSON request out, one framed JSON reply back.
#pragma once

struct CommonJson;

// Sends request to addr:port and waits for the reply. timeoutMs bounds
// every single wait (connect, each send, each receive), not the whole
// exchange. Returns 0 with the parsed reply in *reply (the caller deletes
// it with Common_Json_Delete; with reply null it is deleted at once), or
// -1 on any failure, *reply untouched. A reply longer than
// UPDATE_FRAME_MAX_REPLY is refused before anything is allocated. Blocks
// the calling thread; calls from several threads may run at once.
int Update_Tcp_Require(const char *addr, int port, CommonJson *request, CommonJson **reply,
                       int timeoutMs);

// Reads one framed reply from a connected socket (header, extension
// bytes, JSON payload), waiting up to timeoutMs before each receive: the
// parsed payload, or null on a short, malformed or oversized reply. Used
// by Update_Tcp_Require; exposed for the fuzz target of the reply reader.
CommonJson *Update_Tcp_ReadReply(int fd, int timeoutMs);
