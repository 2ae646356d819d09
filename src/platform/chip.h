// Platform seam: one 32-bit word of the processor's register space. The
// camera maps the physical page through "/dev/mem" for reading only; the
// host reads the word the simulated camera was given from a file.
#pragma once

#include <cstdint>

// Reads the word at a physical address. Returns 0 with *value set, or -1
// when the register cannot be read (no device, no mapping, no word).
int Platform_Chip_ReadWord(uint32_t address, uint32_t *value);
