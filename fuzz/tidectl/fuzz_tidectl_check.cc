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

#include "../common/quiet_log.h"
#include "tidectl/upgrade_file/check.h"
#include "upgrade/bupf_status.h"
#include "upgrade/bupf_steps.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_log::Quiet();
    return 0;
}

// The tool reads a path: one file in memory for the whole run, rewritten
// for each input, as making and freeing a file per input cost more than
// the checks.
struct MemoryFile {
    int fd = memfd_create("upgrade", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const MemoryFile memory;
    if (memory.fd < 0) std::abort();
    if (size == 0 || size > 1 << 20) return 0;
    // Written over the last input and cut to length: its pages stay.
    if (pwrite(memory.fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ftruncate(memory.fd, static_cast<off_t>(size)) != 0)
        return 0;
    tidectl::UpgradeFileReport report;
    std::string error;
    const bool tool = tidectl::UpgradeFile_Check(memory.path.c_str(), &report, &error);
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
    return 0;
}
