// The flash writer's state, one set for the process: written by the
// writing thread, read by progress queries on any other. Each word is
// written whole, so a reader sees an old or a new value, never a torn one.
#pragma once

#include <atomic>
#include <cstdint>

// The writer sleeps FLASH_WRITER_PAUSE_US after every
// FLASH_WRITER_PAUSE_EVERY bytes erased or written, so that the camera's
// other services keep the CPU and the bus while a partition is written.
inline constexpr uint32_t FLASH_WRITER_PAUSE_EVERY = 0x80000;
inline constexpr int FLASH_WRITER_PAUSE_US = 10000;
// The largest chunk written at once on NOR (rounded down to whole pages).
inline constexpr uint32_t FLASH_WRITER_NOR_CHUNK_MAX = 1048576;
// Written data is read back and compared in pieces of at most this size:
// beside a NOR chunk of 1 MiB, the read-back costs a page, not a second
// chunk.
inline constexpr uint32_t FLASH_WRITER_VERIFY_PIECE = 4 * 1024;

struct FlashWriterState {
    std::atomic<bool> running{false};  // a write holds the writer
    // The progress counters, named as the progress log prints them. The
    // initial 1s keep the progress defined before the first write.
    std::atomic<uint32_t> totalsize{1};
    std::atomic<uint32_t> blocks{1};
    std::atomic<int> isNand{0};
    std::atomic<uint32_t> writesize{0};
    std::atomic<uint32_t> eraseblock{0};
    // Benchmarks compare the writer with and without its read-back, and
    // its time with the pauses it takes.
    std::atomic<bool> readBack{true};
    std::atomic<uint32_t> pauses{0};
};

FlashWriterState &FlashWriter_State();
