// Parsed messages through the envelope and back.
#include <cstdlib>

#include "http_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!http_checks::EnvelopeRoundTrips(data, size)) std::abort();
    return 0;
}
