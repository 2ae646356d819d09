/*
 * Writes go to a mkstemp file named after the target; Commit fsyncs it and renames it over the
 * target, and the destructor unlinks the temporary unless Commit has cleared temp_.
 */
#include "tidectl/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tidectl {

OutputFile::~OutputFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool OutputFile::Open(const std::string &path, mode_t mode, std::string *error) {
    path_ = path;
    // For "out.bin" the pattern is "out.bin.XXXXXX"; mkstemp replaces the X's in the buffer
    // itself, so pattern then holds the real name.
    std::string pattern = path + ".XXXXXX";
    fd_.reset(::mkstemp(pattern.data()));
    if (!fd_.valid()) {
        *error = std::strerror(errno);
        return false;
    }
    temp_ = pattern;
    ::fchmod(fd_.get(), mode);
    return true;
}

bool OutputFile::Write(const unsigned char *bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd_.get(), bytes, count);
        // Interrupted writes are retried, and short writes advance the pointer and write the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;  // nothing written and no reason given: the caller reports errno
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::Commit(std::string *error) {
    if (::fsync(fd_.get()) != 0 || ::rename(temp_.c_str(), path_.c_str()) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    // With temp_ cleared, the destructor no longer unlinks a name that has already been renamed.
    temp_.clear();
    return true;
}

}  // namespace tidectl
