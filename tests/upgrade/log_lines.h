// Records the default log's lines for a test; the task thread logs while
// the test polls.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

// Captures every line written through the default log handle while the object lives, for polling
// by a test thread.
class LogLines {
  public:
    explicit LogLines(const char *name) {
        Common_Log_Create(&log_, name, COMMON_LOG_DEBUG);
        CommonLogHooks hooks{};
        // The lambda captures nothing, so it converts to a plain hook function and reaches this
        // object through ctx.
        hooks.output = [](void *ctx, unsigned, const char *text, const char *) {
            auto *self = static_cast<LogLines *>(ctx);
            // The lock is needed because the task thread appends lines while the test thread reads
            // them through Has or Count.
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lines_.emplace_back(text);
        };
        hooks.ctx = this;
        Common_Log_SetHooks(log_, &hooks);
        Common_Log_SetDefaultHandle(log_);
    }
    ~LogLines() { Common_Log_SetDefaultHandle(nullptr); }  // destroys the log it replaces
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    // Matches a substring anywhere in any recorded line, not a whole line.
    bool Has(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    CommonLog *log_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};
