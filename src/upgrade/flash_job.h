// One erase-and-write of an MTD partition, from memory or from a file:
// the body of the flash writer's public calls, run while the caller holds
// the writer.
#pragma once

#include <cstdio>

enum class FlashJobSource { Memory, File };

// data for FlashJobSource::Memory, file for FlashJobSource::File. 0 on
// success, -1 on failure (logged).
int FlashJob_Run(FlashJobSource source, int mtdNum, const unsigned char *data, FILE *file, unsigned size,
                 unsigned startPos, unsigned eraseLen);
