// Arbitrary bytes through the parser (lenient and strict) and both
// printers; the printed text must read back and print stably.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (!json_checks::RoundTripHolds(text.c_str())) __builtin_trap();
    return 0;
}
