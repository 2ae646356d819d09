// File and archive packages: the payload after the name copied to the
// named file, or to the temporary archive, which is then unpacked over
// the root of the file system between its pre- and post-install scripts.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/memory.h"
#include "common/scoped_fd.h"
#include "common/shell.h"
#include "device/device_ops.h"
#include "upgrade/bupf_status.h"
#include "upgrade/bupf_steps.h"

namespace {

constexpr uint32_t kCopyPiece = 65536;
constexpr uint32_t kBufferSize = kCopyPiece + 256;
constexpr mode_t kFileMode = 0666;  // the umask decides
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kArchiveMode = 0600;
constexpr std::string_view kGzSuffix = ".gz";

struct BufferFree {
    void operator()(unsigned char *buffer) const { TIDE_FREE(buffer); }
};

// The archive's own directory, made fresh and reachable by this process's
// user alone: nothing planted beside the upgrade file (a link where the
// archive goes) is followed, and the unpacking reads what was written.
// Removed, with what gunzip leaves in it, on every path.
class ArchiveDir {
  public:
    explicit ArchiveDir(const char *pattern) {
        if (!pattern) return;
        std::snprintf(path_, sizeof path_, "%s", pattern);
        made_ = ::mkdtemp(path_) != nullptr;
        if (made_) {
            fd_ = ::open(path_, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else {
            std::snprintf(path_, sizeof path_, "%s", pattern);  // for the log line
        }
    }
    ~ArchiveDir() {
        if (fd_ >= 0) {
            ::unlinkat(fd_, BUPF_TAR_NAME, 0);
            ::unlinkat(fd_, BUPF_TAR_UNPACKED_NAME, 0);
            ::close(fd_);
        }
        if (made_) ::rmdir(path_);
    }
    ArchiveDir(const ArchiveDir &) = delete;
    ArchiveDir &operator=(const ArchiveDir &) = delete;

    std::string Archive() const { return std::string(path_) + "/" + BUPF_TAR_NAME; }
    int Create() const {
        return fd_ < 0 ? -1
                       : ::openat(fd_, BUPF_TAR_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  kArchiveMode);
    }

  private:
    char path_[BUPF_TAR_PATH_SIZE] = {};
    bool made_ = false;
    int fd_ = -1;
};

void run(const std::string &command) { update_device_Ops().system(command.c_str()); }

// A file package's file is written under a fresh name beside the file it
// replaces and renamed over it only once whole, so that a write cut short
// (no room, a power cut) leaves the old file as it was, never half of each.
// A link at the name is resolved first: the file it points at is replaced.
// (A power cut during the write can leave the fresh name behind.)
class NewFile {
  public:
    explicit NewFile(const std::string &target) {
        char real[PATH_MAX];
        final_ = ::realpath(target.c_str(), real) ? real : target;
        std::snprintf(temp_, sizeof temp_, "%s.tideUpdate-XXXXXX", final_.c_str());
        fd_ = ::mkostemp(temp_, O_CLOEXEC);
        // The file it replaces keeps its mode; a new one is what the
        // camera's usual umask (022) would give.
        struct stat st;
        if (fd_ >= 0) ::fchmod(fd_, ::stat(final_.c_str(), &st) == 0 ? st.st_mode & 07777 : kNewFileMode);
    }
    ~NewFile() {
        if (fd_ < 0) return;
        ::close(fd_);
        ::unlink(temp_);  // cut short: the old file stays
    }
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    int Fd() const { return fd_; }
    // Closes the whole file and puts it under its name.
    void Keep() {
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (closed && ::rename(temp_, final_.c_str()) == 0) return;
        LOG_ERROR("rename file failed [%s]\n", final_.c_str());
        ::unlink(temp_);
    }

  private:
    std::string final_;
    char temp_[PATH_MAX + 24] = {};
    int fd_ = -1;
};

// gunzip leaves the tar file beside where the archive was.
std::string withoutGz(std::string_view archive) {
    if (archive.size() >= kGzSuffix.size() && archive.substr(archive.size() - kGzSuffix.size()) == kGzSuffix) {
        archive.remove_suffix(kGzSuffix.size());
    }
    return std::string(archive);
}

void unpackArchive(const std::string &archive) {
    BupfUpdateStatus &s = bupf_Status();
    const std::string tar = Common_Shell_Quote(withoutGz(archive));
    s.stage = BUPF_STAGE_COPYING;
    s.stagePercent = BUPF_UNPACKING_PERCENT;
    run("rm /update/update_after /update/update_pre /dev/update_after /dev/update_pre;mkdir -p /dev/deal_update_tmp;");
    run("gunzip -f " + Common_Shell_Quote(archive));
    LOG_WARN("QKV58 : tarfile : %s len = %d\n", withoutGz(archive).c_str(), static_cast<int>(archive.size()));
    run("cd /;tar -xvf " + tar + " dev/update_pre");
    run("cd /;tar -xvf " + tar + " dev/update_after");
    run("cd /dev/;tar -xvf " + tar + " update/update_pre;mv /dev/update/update_pre /dev/");
    run("cd /dev/;tar -xvf " + tar + " update/update_after;mv /dev/update/update_after /dev/");
    run("chmod 777 /dev/update_pre;/dev/update_pre;rm -rf /dev/update_pre");
    run("tar -xvf " + tar + " -C /");
    s.stage = BUPF_STAGE_UNPACKED;
    s.stagePercent = 0;
    run("rm -fr " + Common_Shell_Quote(archive) + " " + tar);
    run("chmod 777 /dev/update_after;/dev/update_after;rm /dev/update_after /dev/update_pre");
}

}  // namespace

bool bupf_ReadWhole(FILE *file, void *buffer, size_t length) {
    return std::fread(buffer, 1, length, file) == length;
}

uint32_t bupf_CopyOut(FILE *file, int fd, uint32_t length, unsigned char *buffer, uint32_t bufferSize) {
    uint32_t done = 0;
    while (done < length) {
        const uint32_t piece = length - done < bufferSize ? length - done : bufferSize;
        const size_t got = std::fread(buffer, 1, piece, file);
        if (got != piece) {
            LOG_ERROR("read faild %d - > %d /%d/%d\n", piece, static_cast<int>(got), length, done);
            return done;
        }
        const ssize_t put = ::write(fd, buffer, piece);
        if (put != static_cast<ssize_t>(piece)) {
            LOG_ERROR("write faild %d - > %d  /%d/%d\n", piece, static_cast<int>(put), length, done);
            return done;
        }
        done += piece;
    }
    return done;
}

void upgradeTarFile(const BupfPackageHeader &package) {
    BupfUpdateStatus &s = bupf_Status();
    s.archivePhase = 1;
    s.stage = BUPF_STAGE_STARTED;
    s.stagePercent = 0;
    if (package.nameLength > package.payloadLength) return;
    std::unique_ptr<unsigned char, BufferFree> buffer(static_cast<unsigned char *>(TIDE_MALLOC(kBufferSize)));
    if (!buffer) {
        LOG_ERROR("Malloc memory failed.\n");
        return;
    }
    const bool archive = package.type == BUPF_TYPE_ARCHIVE;
    std::string name;
    if (package.nameLength < kBufferSize && bupf_ReadWhole(s.file, buffer.get(), package.nameLength)) {
        name.assign(reinterpret_cast<const char *>(buffer.get()), package.nameLength);
        const uint32_t length = package.payloadLength - package.nameLength;
        const ArchiveDir dir(archive ? s.tarPath : nullptr);
        const std::string target = archive ? dir.Archive() : update_device_Path(name.c_str());
        s.stage = BUPF_STAGE_COPYING;
        s.stagePercent = 0;
        uint32_t written = 0;
        if (archive) {
            ScopedFd out(dir.Create());
            if (out.Get() >= 0) written = bupf_CopyOut(s.file, out.Get(), length, buffer.get(), kCopyPiece);
            else LOG_ERROR("open file failed [%s]\n", target.c_str());
        } else {
            NewFile out(target);
            if (out.Fd() >= 0) written = bupf_CopyOut(s.file, out.Fd(), length, buffer.get(), kCopyPiece);
            else LOG_ERROR("open file failed [%s]\n", target.c_str());
            if (written == length) out.Keep();
        }
        if (written < length) {
            LOG_ERROR("Channel logo /tar write failed : %d, %d", written, length);
            if (archive) {
                s.stage = BUPF_STAGE_UNPACKED;
                s.stagePercent = 0;
                run("rm -fr " + Common_Shell_Quote(target));
            }
        } else if (archive) {
            unpackArchive(target);
        }
    }
    run("sync");
    LOG_DEBUG("%d ---- %d \n", package.type, BUPF_TYPE_ARCHIVE);
}

void upgradeAllFlash(const BupfPackageHeader &package) {
    static constexpr const char *kImage = "/dev/update.flash";
    BupfUpdateStatus &s = bupf_Status();
    ScopedFd out(::open(update_device_Path(kImage).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    s.archivePhase = 1;
    s.stage = BUPF_STAGE_STARTED;
    s.stagePercent = 0;
    if (out.Get() < 0) {
        LOG_ERROR("open file failed [%s]\n", kImage);
        s.stage = BUPF_STAGE_DONE;
        return;
    }
    std::unique_ptr<unsigned char, BufferFree> buffer(static_cast<unsigned char *>(TIDE_MALLOC(kCopyPiece)));
    uint32_t copied = 0;
    if (!buffer) {
        LOG_ERROR("Malloc memory failed.\n");
    } else {
        copied = bupf_CopyOut(s.file, out.Get(), package.payloadLength, buffer.get(), kCopyPiece);
    }
    out.Reset();
    s.stage = BUPF_STAGE_UNPACKED;
    s.stagePercent = 0;
    run(copied == package.payloadLength ? "upflash /dev/update.flash;rm /dev/update.flash;" : "rm /dev/update.flash;");
    s.stage = BUPF_STAGE_DONE;
}
