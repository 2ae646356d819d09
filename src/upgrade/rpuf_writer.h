// Erasing and writing one RPUF part: runs of good erase blocks from a
// linear flash address on, straight from the file one erase block at a
// time, every written block read back and compared.
#pragma once

#include <cstdint>
#include <cstdio>

// Receives "Erasing" or "Writing" and the bytes just done.
using RpuProgressFn = void (*)(const char *status, uint64_t bytes);

// A part's erase and copy stop before limit, the linear address where
// the next part placed after it begins: a part pushed on by blocks that
// fail fails itself rather than erasing another part's data.

// Erases size bytes of good blocks from address. On NAND a block whose
// erase fails is marked bad and the next good block takes its place; on
// NOR the part fails. *erasedEnd: the linear address after the last block
// erased. 0 or -1.
int FlashErase(uint64_t address, uint64_t size, uint64_t limit, RpuProgressFn progress, uint64_t *erasedEnd);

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

// Writes size bytes read from file at address, skipping bad blocks.
// erasedEnd is where the part's own erase ended (0: a part that does not
// erase). A block that does not read back as written fails the part,
// except on NAND in a block this part erased: there it is marked bad and
// the data goes to the next good block, erased first. A part that erases
// writes only on blocks it erased itself. 0 or -1.
int FlashCopy(FILE *file, uint64_t address, uint64_t size, uint64_t erasedEnd, uint64_t limit,
              RpuProgressFn progress, const RpuWriteBuffers &buffers);

// The room size bytes take from address in good blocks: 1 when they fit,
// with *end the linear address after the last block they take; 0 when the
// flash ends first or the address is not on an erase block boundary, -1
// when the flash could not be asked. Nothing is changed.
int FlashFits(uint64_t address, uint64_t size, bool *aligned, uint64_t *end);
