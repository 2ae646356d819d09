// Helpers shared by the upgrade control resources.
#pragma once

#include "common/log.h"
#include "json/json.h"

// These resources log under the names their tools' operators know from
// the camera's logs: the dispatcher's and the Start request's.
#define UPGRADE_LOG_AS(function, level, tag, ...) \
    Common_Log_Out(Common_Log_GetDefaultHandle(), (level), __LINE__, (function), (tag), __VA_ARGS__)

namespace upgrade_api {

inline constexpr const char *kCallFunctions = "updateCallFunctions";
inline constexpr const char *kStartFunction = "updateStartProc";

// {"Header":{"Code":code},"Data":{}}, or null when memory is short.
CommonJson *NewReply(int code);

// A successful reply with one number under Data, handed to the caller
// (released when there is none). Returns 0, or -1 when memory is short.
int ReplyWithNumber(CommonJson **reply, const char *path, int value);

// Hands out to the caller, or, when there is none, {"Header":{"Code":code}}.
// The job's requests carry their codes in a reply of their own: once the
// services are stopped, which is always so while a job runs, the
// dispatcher drops replies it would have to make itself, and a tool must
// still learn that its cancel or Start was refused or taken.
void HandReply(CommonJson **reply, CommonJson *out, int code);

// The member at path when it is a number.
bool ReadNumber(CommonJson *request, const char *path, int *value);
// The member at path when it is a string, else null. The text lives as
// long as the request.
const char *ReadText(CommonJson *request, const char *path);

// The number on the second line of the kernel's memory report (MemFree,
// in kB), or -1 when the report cannot be read. The fetched file is kept
// in RAM, so this is the room for it.
int FreeMemoryKb();

// Logs reply formatted, at level 3 under the dispatcher's name.
void LogReply(CommonJson *reply);

}  // namespace upgrade_api
