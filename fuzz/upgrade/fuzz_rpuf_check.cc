// The RPUF installer's checks (header, part digests, board identifier,
// placement) on arbitrary bytes, against a small simulated flash: a file
// refused must have changed nothing on it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../common/quiet_log.h"
#include "small_flash.h"
#include "upgrade/installers.h"
#include "upgrade/update_server.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_log::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz_flash::SmallFlash flash;
    if (size == 0 || size > (1u << 20)) return 0;
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!file) return 0;
    UpdateServerItem item;
    item.file = file;
    if (updateRpu_Check(&item) != 0 && !flash.Unchanged()) std::abort();
    std::fclose(file);
    return 0;
}
