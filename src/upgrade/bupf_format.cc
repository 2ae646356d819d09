/*
 * Decodes BUPF headers from raw little-endian bytes at fixed offsets and checks their fields
 * against the format's limits. The parsers do no checking themselves, so callers pass each result
 * to bupf_CheckBaseHeader or bupf_CheckPackageHeader before trusting offsets, counts or lengths.
 * Bytes 8 to 15 of the base header, and several words of the package header, are skipped.
 */
#include "upgrade/bupf_format.h"

#include <cstring>

#include "upgrade/byte_order.h"

BupfBaseHeader bupf_ParseBaseHeader(const unsigned char *bytes) {
    BupfBaseHeader h{};
    h.magic = upgrade_LoadLe32(bytes);
    h.typeMark = upgrade_LoadLe32(bytes + 4);
    h.resetFlag = upgrade_LoadLe32(bytes + 16);
    h.boardCount = upgrade_LoadLe32(bytes + 20);
    h.boardTableOffset = upgrade_LoadLe32(bytes + 24);
    h.packageCount = upgrade_LoadLe32(bytes + 28);
    h.packageTableOffset = upgrade_LoadLe32(bytes + 32);
    return h;
}

BupfPackageHeader bupf_ParsePackageHeader(const unsigned char *bytes) {
    BupfPackageHeader h{};
    h.uMagicNumber = upgrade_LoadLe32(bytes);
    h.type = upgrade_LoadLe32(bytes + 4);
    h.payloadLength = upgrade_LoadLe32(bytes + 16);
    h.digestSwitch = upgrade_LoadLe32(bytes + 24);
    std::memcpy(h.md5, bytes + 28, COMMON_MD5_DIGEST_LEN);
    h.nameLength = upgrade_LoadLe32(bytes + 44);
    h.partitionPlusOne = upgrade_LoadLe32(bytes + 48);
    return h;
}

namespace {

// A table of count 4-byte entries at offset lies within the held bytes.
bool tableHeld(uint32_t offset, uint32_t count, uint32_t held) {
    // Computed in 64 bits so offset plus size cannot wrap. An offset of 0xFFFFFFF0 with 8 entries
    // reaches 4294967312 and fails.
    return uint64_t{offset} + uint64_t{count} * 4 <= held;
}

}  // namespace

BupfBaseResult bupf_CheckBaseHeader(const BupfBaseHeader &h, uint32_t held) {
    if (h.magic != BUPF_MAGIC) return BUPF_BASE_BAD_MAGIC;
    // This also bounds the package offset table that the installer indexes.
    if (h.packageCount < 1 || h.packageCount > BUPF_MAX_PACKAGES) return BUPF_BASE_BAD_PACKAGE_COUNT;
    if (h.typeMark == 0) return BUPF_BASE_BAD_TYPE_MARK;
    if (h.boardCount < 1 || h.boardCount > BUPF_MAX_BOARDS) return BUPF_BASE_BAD_BOARD_COUNT;
    // The board table is checked before the package table, but both give the same result.
    if (!tableHeld(h.boardTableOffset, h.boardCount, held) || !tableHeld(h.packageTableOffset, h.packageCount, held)) {
        return BUPF_BASE_TABLES_OUTSIDE;
    }
    return BUPF_BASE_OK;
}

bool bupf_HasName(uint32_t type) {
    return type == BUPF_TYPE_FILE || type == BUPF_TYPE_ARCHIVE || type == BUPF_TYPE_NAMED_PARTITION;
}

BupfPackageResult bupf_CheckPackageHeader(const BupfPackageHeader &h) {
    if (h.uMagicNumber != BUPF_PACKAGE_MAGIC) return BUPF_PACKAGE_BAD_MAGIC;
    if (h.payloadLength > BUPF_MAX_PAYLOAD) return BUPF_PACKAGE_TOO_LONG;
    if (bupf_HasName(h.type)) {
        // A named partition allows 63 name bytes, and types 8 and 9 allow 4095. The name must also
        // fit within the payload, so the data length after it cannot underflow.
        const uint32_t limit = h.type == BUPF_TYPE_NAMED_PARTITION ? BUPF_MAX_PARTITION_NAME : BUPF_MAX_PATH_NAME;
        if (h.nameLength > h.payloadLength || h.nameLength > limit) return BUPF_PACKAGE_NAME_TOO_LONG;
    }
    return BUPF_PACKAGE_OK;
}
