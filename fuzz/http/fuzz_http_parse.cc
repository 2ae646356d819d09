// Arbitrary bytes, parsed whole and in pieces of fuzzed sizes.
#include <cstdlib>

#include "http_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!http_checks::SplitMatchesWhole(data, size)) std::abort();
    return 0;
}
