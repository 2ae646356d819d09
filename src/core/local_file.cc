#include "core/local_file.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "core/device_ops.h"

namespace {

bool resolve(const char *path, std::string *out) {
    char buffer[PATH_MAX];
    if (!::realpath(path, buffer)) return false;
    *out = buffer;
    return true;
}

bool isInside(const std::string &file, const std::string &dir) {
    return file.size() > dir.size() + 1 && file.compare(0, dir.size(), dir) == 0 && file[dir.size()] == '/';
}

}  // namespace

bool update_local_file_Allowed(const char *path, std::string *resolved) {
    if (!path || !*path || std::strlen(path) > static_cast<size_t>(UPDATE_LOCAL_PATH_MAX)) return false;
    std::string file;
    struct stat st;
    if (!resolve(path, &file) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (const char *dir : UPDATE_UPLOAD_DIRS) {
        std::string base;
        if (!resolve(update_device_Path(dir).c_str(), &base)) continue;
        if (isInside(file, base)) {
            if (resolved) *resolved = file;
            return true;
        }
    }
    return false;
}

void update_local_file_Remove(const char *path) {
    struct stat st;
    if (!path || !*path || ::lstat(path, &st) != 0) return;  // already gone
    std::string file;
    if (!update_local_file_Allowed(path, &file)) {
        LOG_WARN("%s is not a plain file in an upload directory; left in place\n", path);
        return;
    }
    ::unlink(file.c_str());
}
