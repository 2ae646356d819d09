// Path operations driven by fuzzed paths; the document must stay sound.
#include <cstddef>
#include <cstdint>

#include "json_path_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!json_checks::DrivePaths(data, size)) __builtin_trap();
    return 0;
}
