// Local-file jobs (mode 128) name an upgrade file already on the camera,
// and the job deletes that file when it ends. Only a plain file inside a
// directory where the camera receives uploaded files may be such a file:
// otherwise a request could have any file of the camera deleted.
#pragma once

#include <string>

// The directories that receive uploaded files, as device paths.
inline constexpr const char *UPDATE_UPLOAD_DIRS[] = {"/tmp", "/update"};
// Longest local file path a job takes (the task record's file name).
inline constexpr int UPDATE_LOCAL_PATH_MAX = 255;

// True when path, after resolving links and "..", is a plain file inside
// one of the upload directories; resolved (may be null) then holds it.
bool update_local_file_Allowed(const char *path, std::string *resolved);

// Deletes the job's local file if it is still allowed; anything else is
// left in place with a warning.
void update_local_file_Remove(const char *path);
