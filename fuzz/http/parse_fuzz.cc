// Arbitrary bytes, parsed whole and in pieces of fuzzed sizes: both must
// give the same record, or both fail.
//
// Input: one byte that seeds the piece sizes, then the message.
#include <cstddef>
#include <cstdint>

#include "http/http.h"
#include "record_check.h"

using http_fuzz::CheckInvariants;
using http_fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const int len = static_cast<int>(size - 1);

    // In pieces, until the message is complete or a call fails. `offered`
    // counts the bytes the parser was shown, consumed or not.
    CommonHttpMsg split;
    Common_Http_Init(&split);
    int offered = 0, consumed = 0;
    bool failed = false;
    while (consumed < len && split.nState != COMMON_HTTP_STATE_COMPLETE) {
        seed = seed * 1103515245u + 12345u;
        int piece = 1 + static_cast<int>((seed >> 16) % 97);
        if (piece > len - consumed) piece = len - consumed;
        int used = Common_Http_Parse(text + consumed, piece, &split);
        CheckInvariants(split);
        if (used < 0) {
            offered = consumed + piece;
            failed = true;
            break;
        }
        Require(used > 0 && used <= piece);
        consumed += used;
        offered = consumed;
    }

    // The same bytes in one call.
    CommonHttpMsg whole;
    Common_Http_Init(&whole);
    int result = offered > 0 ? Common_Http_Parse(text, offered, &whole) : 0;
    CheckInvariants(whole);
    Require((result < 0) == failed);
    if (!failed) {
        Require(result == offered);
        http_fuzz::RequireSameMessage(split, whole);
    }
    Common_Http_Free(&split);
    Common_Http_Free(&whole);
    return 0;
}
