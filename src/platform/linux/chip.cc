/*
 * Reads one aligned register word by mapping the 4096-byte page that holds it from /dev/mem,
 * read-only, and loading the word through a volatile pointer. The mapping and the descriptor are
 * released before returning.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/chip.h"

namespace {
constexpr uint32_t kPageSize = 4096;
}  // namespace

int Platform_Chip_ReadWord(uint32_t address, uint32_t *value) {
    if (!value || (address & 3u) != 0) return -1;
    // Read-only mapping: nothing here may ever change a register.
    int fd = open("/dev/mem", O_RDONLY | O_SYNC | O_CLOEXEC);
    if (fd < 0) return -1;
    // Address 0x10000F04 maps the page at 0x10000000 and reads at offset 0xF04.
    const uint32_t page = address & ~(kPageSize - 1);
    void *map = mmap(nullptr, kPageSize, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(page));
    if (map == MAP_FAILED) {
        close(fd);
        return -1;
    }
    *value = *reinterpret_cast<const volatile uint32_t *>(static_cast<const char *>(map) + (address - page));
    munmap(map, kPageSize);
    close(fd);
    return 0;
}
