// A scratch directory tree for files a test writes, removed afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TempRoot {
public:
    TempRoot() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tide-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &Path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    // Writes a file at a path relative to the root, making its folders.
    void Write(const std::string &relative, const std::string &content) const {
        std::filesystem::path file = std::filesystem::path(path_) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << content;
    }

private:
    std::string path_;
};

// The fixture files kept with the tests.
inline std::string FixturePath(const std::string &relative) {
    const char *data = std::getenv("TIDE_TEST_DATA");
    return std::string(data ? data : "tests") + "/" + relative;
}
