// Erasing and writing one RPUF part: runs of good erase blocks from a
// linear flash address on, straight from the file one erase block at a
// time, every written block read back and compared.
#pragma once

#include <cstdint>
#include <cstdio>

// Receives "Erasing" or "Writing" and the bytes just done.
using RpuProgressFn = void (*)(const char *status, uint64_t bytes);

// Erases size bytes of good blocks from address. On NAND a block whose
// erase fails is marked bad and the next good block takes its place; on
// NOR the part fails. 0 or -1.
int FlashErase(uint64_t address, uint64_t size, RpuProgressFn progress);

// Writes size bytes read from file at address, skipping bad blocks. A
// block that does not read back as written fails the part, except on NAND
// in a part that erases: there it is marked bad and the data goes to the
// next good block, erased first. 0 or -1.
int FlashCopy(FILE *file, uint64_t address, uint64_t size, bool erased, RpuProgressFn progress);

// The two blocks a part is written and read back through, each as large
// as the largest erase block on the flash. An install takes them once,
// before anything is erased: short of memory, it then fails with the
// flash as it was, never with a part erased and left unwritten.
class RpuWriteBuffers {
public:
    RpuWriteBuffers() = default;
    ~RpuWriteBuffers();
    RpuWriteBuffers(const RpuWriteBuffers &) = delete;
    RpuWriteBuffers &operator=(const RpuWriteBuffers &) = delete;
    // False (logged) when the flash cannot be asked or memory is short.
    bool Make();
    unsigned char *data() const { return data_; }
    unsigned char *check() const { return check_; }

private:
    unsigned char *data_ = nullptr;
    unsigned char *check_ = nullptr;
};
// FlashCopy through buffers made beforehand.
int FlashCopy(FILE *file, uint64_t address, uint64_t size, bool erased, RpuProgressFn progress,
              const RpuWriteBuffers &buffers);

// The room the part needs from address (the larger of its erase and data
// sizes) in good blocks: 1 when it fits, 0 when the flash ends first or
// the address is not on an erase block boundary, -1 when the flash could
// not be asked. Nothing is changed.
int FlashFits(uint64_t address, uint64_t size, bool *aligned);
