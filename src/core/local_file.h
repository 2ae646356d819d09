// Local-file jobs (mode 128) name an upgrade file already on the camera,
// and the job deletes that file when it ends. Only a plain file inside a
// directory where the camera receives uploaded files may be such a file:
// otherwise a request could have any file of the camera deleted.
//
// The digest, the signature check and the installers each read the file
// in turn; a file that another user can still write could change between
// them. So the job first holds the file: it moves it (a rename, never a
// copy) into a directory of its own that only this process's user can
// reach, and checks it there, and every pass reads that one file.
#pragma once

// The directories that receive uploaded files, as device paths.
inline constexpr const char *UPDATE_UPLOAD_DIRS[] = {"/tmp", "/update"};
// Longest local file path a job takes (the task record's file name).
inline constexpr int UPDATE_LOCAL_PATH_MAX = 255;
// The directory a held file goes into (a mkdtemp pattern, made in the
// upload directory so that the rename stays on its file system), and the
// held file's name in it.
inline constexpr const char *UPDATE_LOCAL_HOLD_DIR = ".tideUpdate-XXXXXX";
inline constexpr const char *UPDATE_LOCAL_HOLD_NAME = "updatefile";

// True when path, after resolving links and "..", is a plain file inside
// one of the upload directories.
bool update_local_file_Allowed(const char *path);

// Holds the job's file: moves it into a fresh directory of its upload
// directory, open to this process's user alone, and accepts it there only
// as a regular file with one link, owned by this user and writable by no
// one else. Returns its new path (valid while it is held), or logs why,
// leaves the file under its name and returns null. One file is held at a
// time.
const char *update_local_file_Hold(const char *path);

// Deletes the job's local file (held or not) if it is still a plain file
// in an upload directory, reached from that directory without following
// a link; anything else is left in place with a warning. Deleting the
// held file removes its directory too.
void update_local_file_Remove(const char *path);

// For a job that ended keeping its file: a held file goes back under the
// name it came from (unless that name was taken meanwhile; it then stays
// where it is, logged). Nothing when no file is held.
void update_local_file_Release();

// The path the held file came from; empty when none is held.
const char *update_local_file_HeldFrom();

// At start: removes what an earlier run held when it ended without
// finishing its job (a power cut, a crash). That job's file was to be
// deleted at its end anyway, and on a persistent upload directory it
// would otherwise take the room the next upgrade file needs.
void update_local_file_Sweep();
