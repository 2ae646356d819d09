// The RPUF raw partition image: a 1024-byte header with its own MD5
// digest, a table of up to 16 board identifiers and a table of parts,
// each a run of bytes for one flash address with its own MD5 digest.
#pragma once

#include <cstdint>

#include "common/md5.h"

// The first four bytes, by which the task tells an RPUF image from a
// BUPF package file.
inline constexpr int RPU_MAGIC_SIZE = 4;
inline constexpr char RPU_MAGIC[RPU_MAGIC_SIZE] = {'B', 'R', 'P', 'U'};
inline constexpr int RPU_HEADER_SIZE = 1024;          // bytes read and parsed
inline constexpr int RPU_HEADER_DIGEST_OFFSET = 8;
inline constexpr int RPU_BOARD_TABLE_OFFSET = 28;
inline constexpr int RPU_BOARD_SLOTS = 16;
inline constexpr int RPU_PART_COUNT_OFFSET = 95;
inline constexpr int RPU_PART_TABLE_OFFSET = 96;
inline constexpr int RPU_PART_INFO_SIZE = 32;
// The part table ends inside the header.
inline constexpr int RPU_MAX_PARTS = (RPU_HEADER_SIZE - RPU_PART_TABLE_OFFSET) / RPU_PART_INFO_SIZE;
inline constexpr uint32_t RPU_UNIT = 1024;  // sizes, offsets and addresses count KiB

struct RpuPartInfo {
    uint32_t dataOffset;  // KiB after the header length
    uint32_t dataSize;    // KiB
    uint32_t flashAddr;   // KiB in the partitions laid end to end
    uint32_t eraseSize;   // KiB; 0: no erase
    unsigned char md5[COMMON_MD5_DIGEST_LEN];
};

// The header as decoded from its 1024 bytes.
struct RpuFileHeader {
    uint32_t headerLength;
    unsigned char md5[COMMON_MD5_DIGEST_LEN];
    uint32_t boards[RPU_BOARD_SLOTS];  // an identifier in the low 16 bits, the rest zero
    int partCount;  // signed in the file; 0 or less means no parts
    RpuPartInfo parts[RPU_MAX_PARTS];
};

enum RpuHeaderResult {
    RPU_HEADER_OK,
    RPU_HEADER_TOO_LONG,       // header length above the 1024 bytes held
    RPU_HEADER_TOO_MANY_PARTS, // part table would run past the header
    RPU_HEADER_BAD_DIGEST,
};

// Decodes and checks the header: its length and part count first (they
// must describe bytes the header holds), then its digest over the first
// header-length bytes with the digest's own bytes taken as zero.
RpuHeaderResult rpuf_ParseHeader(const unsigned char (&bytes)[RPU_HEADER_SIZE], RpuFileHeader *out);

// The part's data in the file and on the flash, in bytes.
inline uint64_t rpuf_PartFileOffset(const RpuFileHeader &h, const RpuPartInfo &p) {
    return h.headerLength + uint64_t{p.dataOffset} * RPU_UNIT;
}
inline uint64_t rpuf_Bytes(uint32_t kib) { return uint64_t{kib} * RPU_UNIT; }
