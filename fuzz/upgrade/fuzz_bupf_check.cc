// The BUPF installer's whole-file check (base header, board table, every
// package header and digest) on arbitrary bytes, against a small
// simulated flash: a file that passes describes packages the installer
// can walk, and a file refused has changed nothing on the flash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../common/quiet_log.h"
#include "small_flash.h"
#include "upgrade/bupf_status.h"
#include "upgrade/bupf_steps.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_log::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz_flash::SmallFlash flash;
    static const std::string path = flash.Root() + "/updatefile";
    if (size == 0 || size > (1u << 20)) return 0;
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!file) return 0;
    if (bupf_ResetStatus(true) == 0) {
        BupfUpdateStatus &s = bupf_Status();
        s.file = file;
        // Both: a device that knows its board type and one that does not.
        s.boardType = (data[0] & 1) ? 0 : static_cast<int>(fuzz_flash::kBoard);
        if (checkBupfFile(path.c_str()) == 0) {
            if (s.packageCount < 1 || s.packageCount > BUPF_MAX_PACKAGES || s.fileUp.load() != 1) std::abort();
            for (uint32_t i = 0; i < s.packageCount; ++i) {
                if (s.packageOffsets[i] > size) std::abort();  // its header was read from the file
            }
        } else if (!flash.Unchanged()) {
            std::abort();
        }
    }
    bupf_ResetStatus(false);
    std::fclose(file);
    return 0;
}
