// The PC tool's check of a BUPF file against the camera's own check of
// the same bytes (a camera of board type 0, which takes every board): a
// file the tool passes must pass on the camera too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tidectl/upgrade_file.h"
#include "upgrade/bupf_status.h"
#include "upgrade/bupf_steps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    const int fd = memfd_create("upgrade", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    tidectl::UpgradeFileReport report;
    std::string error;
    const bool tool = tidectl::UpgradeFile_Check(path.c_str(), &report, &error);
    if (tool && report.format == tidectl::UpgradeFormat::kBupf) {
        FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
        if (file && bupf_ResetStatus(true) == 0) {
            bupf_Status().file = file;
            bupf_Status().boardType = 0;
            if (checkBupfFile("/dev/updatefile") != 0) std::abort();
        }
        bupf_ResetStatus(false);
        if (file) std::fclose(file);
    }
    close(fd);
    return 0;
}
