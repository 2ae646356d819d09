// Signed-request header fields: Signature-Input, Signature and
// Content-Digest values, parsed and turned into a signature base.
#include <cstdlib>

#include "signature_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!signature_checks::FieldsHold(data, size)) std::abort();
    return 0;
}
