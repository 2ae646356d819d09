#include "core/local_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "core/device_ops.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// The held file: the upload directory it lies in, its own directory
// there, and the path it came from. Used under the update lock only.
struct Held {
    std::string base;
    std::string dir;
    std::string from;
};
Held g_held;

bool resolve(const char *path, std::string *out) {
    char buffer[PATH_MAX];
    if (!::realpath(path, buffer)) return false;
    *out = buffer;
    return true;
}

bool isInside(const std::string &file, const std::string &dir) {
    return file.size() > dir.size() + 1 && file.compare(0, dir.size(), dir) == 0 && file[dir.size()] == '/';
}

// The resolved file and the resolved upload directory it lies in.
bool locate(const char *path, std::string *file, std::string *base) {
    if (!path || !*path || std::strlen(path) > static_cast<size_t>(UPDATE_LOCAL_PATH_MAX)) return false;
    struct stat st;
    if (!resolve(path, file) || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (const char *dir : UPDATE_UPLOAD_DIRS) {
        if (resolve(update_device_Path(dir).c_str(), base) && isInside(*file, *base)) return true;
    }
    return false;
}

// Opens the directory that holds file, walking down from base one name at
// a time without following a link, so that a directory swapped for a link
// after the path was resolved is refused, not followed. leaf gets the
// file's own name.
int openParent(const std::string &base, const std::string &file, std::string *leaf) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t at = base.size() + 1; fd >= 0;) {
        const size_t slash = file.find('/', at);
        if (slash == std::string::npos) {
            *leaf = file.substr(at);
            break;
        }
        const int next = ::openat(fd, file.substr(at, slash - at).c_str(), kDirFlags);
        ::close(fd);
        fd = next;
        at = slash + 1;
    }
    return fd;
}

// Why a held file may not be installed, or null.
const char *holdFault(int dir) {
    struct stat st;
    if (::fstatat(dir, UPDATE_LOCAL_HOLD_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0) return "it cannot be read";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_nlink != 1) return "it has more than one link";
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "another user could write it";
    return nullptr;
}

}  // namespace

bool update_local_file_Allowed(const char *path, std::string *resolved) {
    std::string file;
    std::string base;
    if (!locate(path, &file, &base)) return false;
    if (resolved) *resolved = file;
    return true;
}

bool update_local_file_Hold(const char *path, std::string *held) {
    update_local_file_Release();
    std::string file;
    std::string base;
    std::string leaf;
    if (!locate(path, &file, &base)) {
        LOG_ERROR("%s is not a plain file in an upload directory\n", path ? path : "");
        return false;
    }
    const Fd parent(openParent(base, file, &leaf));
    std::string dir = base + "/" + UPDATE_LOCAL_HOLD_DIR;
    if (parent.fd < 0 || !::mkdtemp(dir.data())) {
        LOG_ERROR("%s cannot be held: %s\n", path, std::strerror(errno));
        return false;
    }
    const Fd hold(::open(dir.c_str(), kDirFlags));
    if (hold.fd < 0 || ::renameat(parent.fd, leaf.c_str(), hold.fd, UPDATE_LOCAL_HOLD_NAME) != 0) {
        LOG_ERROR("%s cannot be held: %s\n", path, std::strerror(errno));
        ::rmdir(dir.c_str());
        return false;
    }
    // Checked after the move: from here on no other user can replace it.
    if (const char *fault = holdFault(hold.fd)) {
        LOG_ERROR("Upgrade file %s refused: %s.\n", path, fault);
        ::renameat(hold.fd, UPDATE_LOCAL_HOLD_NAME, parent.fd, leaf.c_str());
        ::rmdir(dir.c_str());
        return false;
    }
    g_held = {base, dir, file};
    *held = dir + "/" + UPDATE_LOCAL_HOLD_NAME;
    return true;
}

void update_local_file_Remove(const char *path) {
    struct stat st;
    if (!path || !*path || ::lstat(path, &st) != 0) return;  // already gone
    std::string file;
    std::string base;
    std::string leaf;
    if (!locate(path, &file, &base)) {
        LOG_WARN("%s is not a plain file in an upload directory; left in place\n", path);
        return;
    }
    const Fd parent(openParent(base, file, &leaf));
    if (parent.fd < 0 || ::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        ::unlinkat(parent.fd, leaf.c_str(), 0) != 0) {
        LOG_WARN("%s changed while it was removed; left in place\n", path);
        return;
    }
    if (!g_held.dir.empty() && file == g_held.dir + "/" + UPDATE_LOCAL_HOLD_NAME) {
        ::rmdir(g_held.dir.c_str());
        g_held = {};
    }
}

void update_local_file_Release() {
    if (g_held.dir.empty()) return;
    std::string leaf;
    const Fd parent(openParent(g_held.base, g_held.from, &leaf));
    const Fd hold(::open(g_held.dir.c_str(), kDirFlags));
    // A link, not a rename: a file put under the name meanwhile is kept.
    if (parent.fd >= 0 && hold.fd >= 0 &&
        ::linkat(hold.fd, UPDATE_LOCAL_HOLD_NAME, parent.fd, leaf.c_str(), 0) == 0) {
        ::unlinkat(hold.fd, UPDATE_LOCAL_HOLD_NAME, 0);
        ::rmdir(g_held.dir.c_str());
    } else {
        LOG_WARN("upgrade file kept as %s/%s\n", g_held.dir.c_str(), UPDATE_LOCAL_HOLD_NAME);
    }
    g_held = {};
}

const std::string &update_local_file_HeldFrom() { return g_held.from; }
