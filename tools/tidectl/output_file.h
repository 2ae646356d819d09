// A file written whole or not at all: its bytes go to a temporary file
// beside it, which is synced and renamed over the name only on Commit; a
// file never committed is removed. Packed upgrade files and fleet reports
// are written this way, so that a tool killed half-way leaves the old file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tidectl/fd.h"

namespace tidectl {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    // Makes the temporary file with the mode; false with *error (the
    // reason alone: the caller names the file).
    bool Open(const std::string &path, mode_t mode, std::string *error);
    // false with errno set.
    bool Write(const unsigned char *bytes, size_t count);
    bool Write(const std::vector<unsigned char> &bytes) { return Write(bytes.data(), bytes.size()); }
    bool Write(const std::string &text) {
        return Write(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }
    // Syncs it and puts it under its name; false with *error (the reason alone).
    bool Commit(std::string *error);
    const std::string &path() const { return path_; }
    const std::string &temp() const { return temp_; }

private:
    std::string path_;
    std::string temp_;
    UniqueFd fd_;
};

}  // namespace tidectl
