// Small fixtures shared by the common library's tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"

// A private directory removed with its contents at the end of the test.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/tide_common_XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Makes a log that records its lines (as the system log gets them) and
// makes it the default for the test's lifetime.
class CapturedDefaultLog {
  public:
    explicit CapturedDefaultLog(unsigned level = COMMON_LOG_DEBUG) {
        Common_Log_SetStateDir(dir_.Path().c_str());
        Common_Log_Create(&log_, "captured", level);
        CommonLogHooks hooks{};
        hooks.output = [](void *ctx, unsigned, const char *text, const char *) {
            static_cast<CapturedDefaultLog *>(ctx)->lines_.emplace_back(text);
        };
        hooks.ctx = this;
        Common_Log_SetHooks(log_, &hooks);
        Common_Log_SetDefaultHandle(log_);
    }
    ~CapturedDefaultLog() {
        Common_Log_SetDefaultHandle(nullptr);
        Common_Log_SetStateDir(nullptr);
    }
    CapturedDefaultLog(const CapturedDefaultLog &) = delete;
    CapturedDefaultLog &operator=(const CapturedDefaultLog &) = delete;
    const std::vector<std::string> &Lines() const { return lines_; }
    // True when some line ends with the given message text.
    bool Has(const std::string &message) const {
        for (const auto &line : lines_)
            if (line.size() >= message.size() &&
                line.compare(line.size() - message.size(), message.size(), message) == 0)
                return true;
        return false;
    }

  private:
    TempDir dir_;
    CommonLog *log_ = nullptr;
    std::vector<std::string> lines_;
};
