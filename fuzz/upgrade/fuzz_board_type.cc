// The board type file's text ("boardtype.txt", beside the upgrade file):
// a value found is a board type of at most the digits kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "upgrade/board_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    // The reader hands on at most this much of the file, unterminated:
    // an exact copy, so that a read past its end is caught.
    const size_t used = size < static_cast<size_t>(UPDATE_BOARD_TYPE_READ_MAX) ? size : UPDATE_BOARD_TYPE_READ_MAX;
    const std::vector<char> text(data, data + used);
    int value = -1;
    if (update_board_type_Parse(text.data(), static_cast<int>(text.size()), &value) &&
        (value < 0 || value >= (1 << (4 * UPDATE_BOARD_TYPE_DIGITS))))
        std::abort();
    return 0;
}
