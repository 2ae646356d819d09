#include "core/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/scoped_fd.h"
#include "device/device_ops.h"

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A resolved path and the length of the upload directory it lies in.
struct Located {
    char path[PATH_MAX];
    size_t base;
};

// The held file: the path it came from (with its upload directory), and
// its path in its own directory, which ends at heldDir. Used under the
// update lock only; empty when none is held.
Located g_from;
char g_held[PATH_MAX + 16];  // room for the held name after the longest directory
size_t g_heldDir;

void forget() {
    g_held[0] = 0;
    g_from.path[0] = 0;
}

// The resolved file, when it is a plain file inside an upload directory.
bool locate(const char *path, Located *out) {
    if (!path || !*path || std::strlen(path) > static_cast<size_t>(UPDATE_LOCAL_PATH_MAX)) return false;
    struct stat st;
    if (!::realpath(path, out->path) || ::stat(out->path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (const char *dir : UPDATE_UPLOAD_DIRS) {
        char base[PATH_MAX];
        if (!::realpath(update_device_Path(dir).c_str(), base)) continue;
        const size_t n = std::strlen(base);
        // "/tmpx/f" is not inside "/tmp": the name must end where the directory does.
        if (std::strncmp(out->path, base, n) == 0 && out->path[n] == '/' && out->path[n + 1]) {
            out->base = n;
            return true;
        }
    }
    return false;
}

// Opens the directory that holds the located file, walking down from its
// upload directory one name at a time without following a link, so that a
// directory swapped for a link after the path was resolved is refused,
// not followed. *leaf points at the file's own name.
int openParent(const Located &file, const char **leaf) {
    char part[PATH_MAX];
    std::memcpy(part, file.path, file.base);
    part[file.base] = 0;
    int fd = ::open(part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char *name = file.path + file.base + 1;
    for (const char *slash; fd >= 0 && (slash = std::strchr(name, '/'));) {
        std::memcpy(part, name, static_cast<size_t>(slash - name));
        part[slash - name] = 0;
        const int next = ::openat(fd, part, kDirFlags);
        ::close(fd);
        fd = next;
        name = slash + 1;
    }
    *leaf = name;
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

bool update_local_file_Allowed(const char *path) {
    Located file;
    return locate(path, &file);
}

const char *update_local_file_Hold(const char *path) {
    update_local_file_Release();
    Located file;
    const char *leaf = nullptr;
    if (!locate(path, &file)) {
        LOG_ERROR("%s is not a plain file in an upload directory\n", path ? path : "");
        return nullptr;
    }
    const ScopedFd parent(openParent(file, &leaf));
    char dir[PATH_MAX];
    const int n = std::snprintf(dir, sizeof dir, "%.*s/%s", static_cast<int>(file.base), file.path,
                                UPDATE_LOCAL_HOLD_DIR);
    bool made = false;
    if (parent.Get() >= 0 && n > 0 && n < static_cast<int>(sizeof dir) && (made = ::mkdtemp(dir) != nullptr)) {
        const ScopedFd hold(::open(dir, kDirFlags));
        if (hold.Get() >= 0 && ::renameat(parent.Get(), leaf, hold.Get(), UPDATE_LOCAL_HOLD_NAME) == 0) {
            // Checked after the move: from here on no other user can replace it.
            const char *fault = holdFault(hold.Get());
            if (!fault) {
                g_from = file;
                g_heldDir = static_cast<size_t>(n);
                std::snprintf(g_held, sizeof g_held, "%s/%s", dir, UPDATE_LOCAL_HOLD_NAME);
                return g_held;
            }
            LOG_ERROR("Upgrade file %s refused: %s.\n", path, fault);
            ::renameat(hold.Get(), UPDATE_LOCAL_HOLD_NAME, parent.Get(), leaf);
            ::rmdir(dir);
            return nullptr;
        }
    }
    LOG_ERROR("%s cannot be held: %s\n", path, std::strerror(errno));
    if (made) ::rmdir(dir);
    return nullptr;
}

void update_local_file_Remove(const char *path) {
    struct stat st;
    if (!path || !*path || ::lstat(path, &st) != 0) return;  // already gone
    Located file;
    const char *leaf = nullptr;
    if (!locate(path, &file)) {
        LOG_WARN("%s is not a plain file in an upload directory; left in place\n", path);
        return;
    }
    const ScopedFd parent(openParent(file, &leaf));
    if (parent.Get() < 0 || ::fstatat(parent.Get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        ::unlinkat(parent.Get(), leaf, 0) != 0) {
        LOG_WARN("%s changed while it was removed; left in place\n", path);
        return;
    }
    if (g_held[0] && std::strcmp(file.path, g_held) == 0) {
        g_held[g_heldDir] = 0;
        ::rmdir(g_held);
        forget();
    }
}

void update_local_file_Release() {
    if (!g_held[0]) return;
    const char *leaf = nullptr;
    const ScopedFd parent(openParent(g_from, &leaf));
    g_held[g_heldDir] = 0;
    const ScopedFd hold(::open(g_held, kDirFlags));
    // A link, not a rename: a file put under the name meanwhile is kept.
    if (parent.Get() >= 0 && hold.Get() >= 0 && ::linkat(hold.Get(), UPDATE_LOCAL_HOLD_NAME, parent.Get(), leaf, 0) == 0) {
        ::unlinkat(hold.Get(), UPDATE_LOCAL_HOLD_NAME, 0);
        ::rmdir(g_held);
    } else {
        LOG_WARN("upgrade file kept as %s/%s\n", g_held, UPDATE_LOCAL_HOLD_NAME);
    }
    forget();
}

const char *update_local_file_HeldFrom() { return g_from.path; }

void update_local_file_Sweep() {
    // The pattern's fixed part: every directory mkdtemp made from it.
    const size_t prefix = std::strlen(UPDATE_LOCAL_HOLD_DIR) - 6;
    for (const char *dir : UPDATE_UPLOAD_DIRS) {
        DIR *list = ::opendir(update_device_Path(dir).c_str());
        if (!list) continue;
        const int fd = ::dirfd(list);
        // The 64-bit entries: a 32-bit build's readdir ends the listing at
        // the first directory offset wider than 32 bits, as a 64-bit
        // kernel's file systems hand out.
        while (const dirent64 *e = ::readdir64(list)) {
            if (std::strncmp(e->d_name, UPDATE_LOCAL_HOLD_DIR, prefix) != 0) continue;
            const ScopedFd hold(::openat(fd, e->d_name, kDirFlags));
            if (hold.Get() >= 0) ::unlinkat(hold.Get(), UPDATE_LOCAL_HOLD_NAME, 0);
            if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) == 0) LOG_WARN("removed %s/%s left by an earlier run\n", dir, e->d_name);
        }
        ::closedir(list);
    }
}
