// The framed JSON protocol: a 16-byte little-endian header, then the
// extension bytes, then the payload (JSON text and, in messages we make,
// its terminating zero, counted in the length).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// The header is read and written in place: the camera and the hosts that
// build for it are little-endian, as the wire is.
static_assert(std::endian::native == std::endian::little, "frame header is read in place");

inline constexpr uint32_t UPDATE_FRAME_MAGIC = 0x73766E6F;  // bytes 6F 6E 76 73
inline constexpr int UPDATE_FRAME_HEAD_LEN = 16;
// Sequence field: bits 0-14 count, bit 15 marks a reply.
inline constexpr uint16_t UPDATE_FRAME_SEQ_MASK = 0x7FFF;
inline constexpr uint16_t UPDATE_FRAME_REPLY_FLAG = 0x8000;

struct UpdateFrameHead {
    uint32_t nMagic;      // UPDATE_FRAME_MAGIC
    int32_t nLength;      // payload bytes
    uint8_t nReserved;    // 0 in our messages; echoed in TCP replies
    uint8_t nExtLen;      // extension bytes: 0, or UPDATE_FRAG_EXT_LEN in fragments
    uint16_t nSeq;        // sequence and reply flag; echoed in TCP replies
    uint32_t nReserved2;  // echoed in TCP replies; UDP replies carry a value in its low half
};
static_assert(sizeof(UpdateFrameHead) == UPDATE_FRAME_HEAD_LEN);

// Extension of a datagram that carries one piece of a longer message;
// the piece's data follows it, the header's length giving its size.
inline constexpr int UPDATE_FRAG_EXT_LEN = 12;
struct UpdateFragExt {
    uint32_t nFirst;  // low byte 1
    uint32_t nTotal;  // payload bytes of the whole message
    uint16_t nCount;  // number of pieces
    uint16_t nIndex;  // zero-based index of this piece
};
static_assert(sizeof(UpdateFragExt) == UPDATE_FRAG_EXT_LEN);

inline bool UpdateFrame_HasMagic(const void *bytes) {
    uint32_t magic;
    std::memcpy(&magic, bytes, sizeof(magic));
    return magic == UPDATE_FRAME_MAGIC;
}
