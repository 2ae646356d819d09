/*
 * Decodes the 1024-byte RPUF header into an RpuFileHeader. The header length and part count are
 * checked first, then the header's own MD5 digest. Only then are the board and part tables read,
 * so no table is decoded from a header that failed a check.
 */
#include "upgrade/rpuf_format.h"

#include <cstring>

#include "upgrade/byte_order.h"

RpuHeaderResult rpuf_ParseHeader(const unsigned char (&bytes)[RPU_HEADER_SIZE], RpuFileHeader *out) {
    *out = RpuFileHeader{};
    out->headerLength = upgrade_LoadLe32(bytes + 4);
    if (out->headerLength > RPU_HEADER_SIZE) return RPU_HEADER_TOO_LONG;
    // The count byte is read as signed, so 0xFF gives -1 and the part loop runs zero times. The
    // limit is (1024-96)/32 = 29 entries.
    out->partCount = static_cast<int8_t>(bytes[RPU_PART_COUNT_OFFSET]);
    if (out->partCount > RPU_MAX_PARTS) return RPU_HEADER_TOO_MANY_PARTS;

    std::memcpy(out->md5, bytes + RPU_HEADER_DIGEST_OFFSET, COMMON_MD5_DIGEST_LEN);
    // The digest is checked over a copy with its own 16 bytes zeroed, so the stored value does not
    // feed into itself.
    unsigned char zeroed[RPU_HEADER_SIZE];
    std::memcpy(zeroed, bytes, RPU_HEADER_SIZE);
    std::memset(zeroed + RPU_HEADER_DIGEST_OFFSET, 0, COMMON_MD5_DIGEST_LEN);
    unsigned char digest[COMMON_MD5_DIGEST_LEN];
    if (Common_Md5_Simply(zeroed, static_cast<int>(out->headerLength), digest, nullptr) != 0 ||
        std::memcmp(digest, out->md5, COMMON_MD5_DIGEST_LEN) != 0) {
        return RPU_HEADER_BAD_DIGEST;
    }

    for (int i = 0; i < RPU_BOARD_SLOTS; ++i) {
        out->boards[i] = upgrade_LoadLe32(bytes + RPU_BOARD_TABLE_OFFSET + 4 * i);
    }
    for (int i = 0; i < out->partCount; ++i) {
        const unsigned char *e = bytes + RPU_PART_TABLE_OFFSET + RPU_PART_INFO_SIZE * i;
        RpuPartInfo &p = out->parts[i];
        p.dataOffset = upgrade_LoadLe32(e);
        p.dataSize = upgrade_LoadLe32(e + 4);
        p.flashAddr = upgrade_LoadLe32(e + 8);
        p.eraseSize = upgrade_LoadLe32(e + 12);
        std::memcpy(p.md5, e + 16, COMMON_MD5_DIGEST_LEN);
    }
    return RPU_HEADER_OK;
}
