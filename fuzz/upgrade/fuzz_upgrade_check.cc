// The whole-file checks of both upgrade formats on arbitrary bytes: the
// RPUF header and the BUPF base header, board table and package headers
// with their digests. A file that passes must describe a table the
// installer can walk.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../common/quiet_log.h"
#include "upgrade/bupf_status.h"
#include "upgrade/bupf_steps.h"
#include "upgrade/rpuf_format.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_log::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;

    unsigned char header[RPU_HEADER_SIZE] = {};
    std::memcpy(header, data, size < sizeof header ? size : sizeof header);
    RpuFileHeader parsed;
    if (rpuf_ParseHeader(header, &parsed) == RPU_HEADER_OK &&
        (parsed.headerLength > RPU_HEADER_SIZE || parsed.partCount > RPU_MAX_PARTS)) {
        std::abort();
    }

    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!file) return 0;
    if (bupf_ResetStatus(true) == 0) {
        BupfUpdateStatus &s = bupf_Status();
        s.file = file;
        s.boardType = data[0] & 1 ? 0 : 0x3105;
        if (checkBupfFile("/dev/updatefile") == 0) {
            if (s.packageCount < 1 || s.packageCount > BUPF_MAX_PACKAGES || s.fileUp.load() != 1) std::abort();
            for (uint32_t i = 0; i < s.packageCount; ++i) {
                if (s.packageOffsets[i] > size) std::abort();  // its header was read from the file
            }
        }
    }
    bupf_ResetStatus(false);
    std::fclose(file);
    return 0;
}
