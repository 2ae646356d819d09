// A device for the upgrade code's tests: a temporary root directory under
// which the fixed device paths lie, and ops that record shell commands and
// unmounts instead of running them, so the build host stays untouched.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "device/device_ops.h"

class DeviceRecorder {
public:
    DeviceRecorder() {
        char pattern[] = "/tmp/tide-upgrade-XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char *dir : {"/dev", "/proc", "/root", "/tmp", "/update", "/usr/etc"}) {
            std::filesystem::create_directories(root_ + dir);
        }
        current_ = this;
        ops_ = {&DeviceRecorder::System, &DeviceRecorder::Umount, &DeviceRecorder::Sleep, root_.c_str()};
        update_device_SetOps(&ops_);
    }
    ~DeviceRecorder() {
        update_device_SetOps(nullptr);
        current_ = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    DeviceRecorder(const DeviceRecorder &) = delete;
    DeviceRecorder &operator=(const DeviceRecorder &) = delete;

    const std::string &root() const { return root_; }
    std::string Path(const std::string &devicePath) const { return root_ + devicePath; }
    void Write(const std::string &devicePath, const std::string &text) const {
        std::ofstream(Path(devicePath), std::ios::binary) << text;
    }
    bool Exists(const std::string &devicePath) const { return std::filesystem::exists(Path(devicePath)); }

    std::vector<std::string> commands;
    // Called with each command as it is recorded, to look at the device
    // at that moment.
    std::function<void(const std::string &)> onCommand;
    std::vector<std::string> unmounts;
    std::vector<int> sleeps;
    // Targets whose unmount fails with EBUSY.
    std::vector<std::string> busy;

private:
    static int System(const char *command) {
        current_->commands.emplace_back(command ? command : "");
        if (current_->onCommand) current_->onCommand(current_->commands.back());
        return 0;
    }
    static int Umount(const char *target) {
        current_->unmounts.emplace_back(target);
        for (const std::string &b : current_->busy) {
            if (current_->Path(b) == target) {
                errno = EBUSY;
                return -1;
            }
        }
        return 0;
    }
    static void Sleep(int seconds) { current_->sleeps.push_back(seconds); }

    static inline DeviceRecorder *current_ = nullptr;
    std::string root_;
    UpdateDeviceOps ops_{};
};
