/*
 * Opens the file that the TFTP and FTP servers send and their non-blocking listening socket with
 * its wake eventfd, reporting failures as text.
 */
#include "tidectl/servers/served_file.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tidectl {

bool OpenServedFile(const std::string &path, UniqueFd *file, uint64_t *size, std::string *error) {
    file->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file->valid()) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Only regular files pass, because st_size is the byte count that is served only for them.
    // Directories, devices and FIFOs are refused.
    if (fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + " is not a plain file";
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool OpenServerSockets(int type, UniqueFd *listen, UniqueFd *wake, std::string *error) {
    listen->reset(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Both descriptors are opened before either is checked.
    wake->reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (listen->valid() && wake->valid()) return true;
    *error = std::string("cannot open a socket: ") + std::strerror(errno);
    return false;
}

}  // namespace tidectl
