// The simulated flash chip's files, kept under $TIDE_SIM_ROOT/flash so
// that people and tests can prepare and read them: the description
// "partitions.json" and one image "mtdN.img" per partition (the format is
// described in sim/README.md). This module reads the description and
// makes the chip's lasting changes to it; the seam's calls are in flash.cc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char *SIM_FLASH_DIR = "flash";
inline constexpr const char *SIM_FLASH_DESCRIPTION = "partitions.json";
// A description longer than this is refused rather than read.
inline constexpr long SIM_FLASH_DESCRIPTION_MAX = 256 * 1024;

struct SimFlashPartition {
    int number = -1;
    std::string name;
    bool nand = false;
    bool ram = false;  // an MTD device of another kind, which the writers must pass over
    uint32_t size = 0;
    uint32_t eraseSize = 0;
    uint32_t pageSize = 0;
    std::vector<uint32_t> badBlocks;  // starts of the bad erase blocks
    // Injected faults, as offsets in the partition.
    std::vector<uint32_t> eraseFail;  // erasing the block holding it fails
    std::vector<uint32_t> writeFail;  // programming the page holding it fails
    std::vector<uint32_t> goesBad;    // the byte there does not keep what is written
};

struct SimFlashChip {
    std::vector<SimFlashPartition> partitions;  // in device-number order
    bool powerCut = false;                      // "PowerCutAfter" is set
    uint32_t powerLeft = 0;                     // bytes the chip still erases or programs
    // "PowerCutHold": at the cut the caller stops inside the chip, as the
    // processor would stop with the power, instead of seeing EIO.
    bool powerCutHold = false;
    bool poweredOff = false;  // "PoweredOff": the cut has happened
};

// $TIDE_SIM_ROOT/flash/<file> ("/sim" when the variable is unset).
std::string SimFlash_Path(const std::string &file);
std::string SimFlash_ImagePath(int number);

// Reads and checks the description. 0, or -1 with errno: ENOENT when
// there is none, EINVAL when it is malformed or inconsistent.
int SimFlash_Load(SimFlashChip *chip);
// Records the erase block starting at block as bad in the description.
int SimFlash_AddBadBlock(int number, uint32_t block);
// Takes up to want bytes from what the chip may still erase or program
// before its power cut; *granted receives what may be done (want when no
// cut is set). 0, or -1 with errno.
int SimFlash_TakePower(uint32_t want, uint32_t *granted);
// Records "PoweredOff": true once the operation the cut fell in has left
// its bytes on the images, so that a reader of the description knows the
// chip will change nothing more.
int SimFlash_PowerOff();
