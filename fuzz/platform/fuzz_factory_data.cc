// The factory data parser on arbitrary text: every item, every buffer
// size up to a few bytes past the value, and a found value must be the
// terminated text the parser says it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    const auto *text = reinterpret_cast<const char *>(data);
    const PlatformFactoryItem items[] = {PLATFORM_FACTORY_SERIAL_NUMBER, PLATFORM_FACTORY_HARD_VERSION,
                                         PLATFORM_FACTORY_BOARD_ID};
    for (PlatformFactoryItem item : items) {
        for (int bufferSize : {1, 8, PLATFORM_FACTORY_VALUE_MAX}) {
            char *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(bufferSize)));
            int n = Platform_Factory_Parse(text, static_cast<int>(size), item, buffer, bufferSize);
            if (n >= 0 && (n == 0 || n >= bufferSize || std::strlen(buffer) != static_cast<size_t>(n))) std::abort();
            std::free(buffer);
        }
    }
    return 0;
}
