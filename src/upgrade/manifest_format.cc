/*
 * Reads and writes the 128-byte manifest record at its fixed little-endian offsets. Parse checks
 * in a set order (the magic, then the format version and record size, then the fields), so its
 * result says how far the record got. Encode builds the record in a zeroed buffer; the text writer
 * relies on that for terminators, and it keeps the reserved bytes at 0.
 */
#include "upgrade/manifest_format.h"

#include <cstring>

#include "upgrade/byte_order.h"

namespace {

// Little-endian: the bytes 0x80, 0x00 give 128.
uint16_t load16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void store(unsigned char *p, uint32_t value, int bytes) {
    // Writes the low bytes of value, lowest first: 0x1234 with bytes 2 gives 0x34, then 0x12.
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Texts are cut one byte short of their field, so each stays terminated
// (the field is zero already).
void storeText(unsigned char *to, const char *text, int size) {
    std::memcpy(to, text, strnlen(text, static_cast<size_t>(size - 1)));
}

// A text field, refused unless its last byte is zero (as the camera reads it).
bool loadText(const unsigned char *from, int size, char *to) {
    if (from[size - 1] != 0) return false;
    // Copies the whole field, zero padding included, so to must hold size bytes.
    std::memcpy(to, from, static_cast<size_t>(size));
    return true;
}

}  // namespace

UpdateManifestResult updateManifest_Parse(const unsigned char record[UPDATE_MANIFEST_SIZE], uint64_t bytesBefore,
                                          UpdateManifest *out) {
    if (std::memcmp(record, UPDATE_MANIFEST_MAGIC, UPDATE_MANIFEST_MAGIC_SIZE) != 0) return UPDATE_MANIFEST_ABSENT;
    // A record of another format version or size is UNKNOWN rather than BAD, and no field is read
    // from it.
    if (load16(record + UPDATE_MANIFEST_FORMAT_OFFSET) != UPDATE_MANIFEST_VERSION ||
        load16(record + UPDATE_MANIFEST_SIZE_OFFSET) != UPDATE_MANIFEST_SIZE)
        return UPDATE_MANIFEST_UNKNOWN;
    // out is filled as the fields are read, so it holds partial values when BAD is returned.
    out->boardCount = load16(record + UPDATE_MANIFEST_BOARDS_OFFSET);
    out->flags = load16(record + UPDATE_MANIFEST_FLAGS_OFFSET);
    out->build = upgrade_LoadLe32(record + UPDATE_MANIFEST_BUILD_OFFSET);
    if (!loadText(record + UPDATE_MANIFEST_VERSION_TEXT_OFFSET, UPDATE_MANIFEST_TEXT_SIZE, out->version) ||
        !loadText(record + UPDATE_MANIFEST_MIN_TEXT_OFFSET, UPDATE_MANIFEST_TEXT_SIZE, out->minVersion) ||
        !loadText(record + UPDATE_MANIFEST_DATE_OFFSET, UPDATE_MANIFEST_DATE_SIZE, out->buildDate) ||
        out->boardCount > UPDATE_MANIFEST_MAX_BOARDS ||
        uint64_t{out->boardCount} * UPDATE_MANIFEST_BOARD_SIZE > bytesBefore ||
        updateVersion_Parse(out->version, nullptr) < 0 ||
        (out->minVersion[0] && updateVersion_Parse(out->minVersion, nullptr) < 0))
        return UPDATE_MANIFEST_BAD;
    return UPDATE_MANIFEST_OK;
}

void updateManifest_Encode(const UpdateManifest &manifest, unsigned char out[UPDATE_MANIFEST_SIZE]) {
    // Zeroing first leaves the reserved bytes at 0 and gives each text its terminator, since
    // storeText never writes one.
    std::memset(out, 0, UPDATE_MANIFEST_SIZE);
    std::memcpy(out, UPDATE_MANIFEST_MAGIC, UPDATE_MANIFEST_MAGIC_SIZE);
    store(out + UPDATE_MANIFEST_FORMAT_OFFSET, UPDATE_MANIFEST_VERSION, 2);
    store(out + UPDATE_MANIFEST_SIZE_OFFSET, UPDATE_MANIFEST_SIZE, 2);
    store(out + UPDATE_MANIFEST_BOARDS_OFFSET, manifest.boardCount, 2);
    store(out + UPDATE_MANIFEST_FLAGS_OFFSET, manifest.flags, 2);
    store(out + UPDATE_MANIFEST_BUILD_OFFSET, manifest.build, 4);
    storeText(out + UPDATE_MANIFEST_VERSION_TEXT_OFFSET, manifest.version, UPDATE_MANIFEST_TEXT_SIZE);
    storeText(out + UPDATE_MANIFEST_MIN_TEXT_OFFSET, manifest.minVersion, UPDATE_MANIFEST_TEXT_SIZE);
    storeText(out + UPDATE_MANIFEST_DATE_OFFSET, manifest.buildDate, UPDATE_MANIFEST_DATE_SIZE);
}
