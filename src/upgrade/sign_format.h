// The signature trailer of an upgrade file: a fixed-size block appended
// after the last byte of an RPUF or BUPF file. The installers read only
// what their headers point at, so a signed file is still a valid file of
// its format and an unsigned file is unchanged.
//
//   offset  size  field
//        0     8  magic "TIDESIGN"
//        8     2  format version, 1 (little-endian)
//       10     2  trailer size, 96 (little-endian)
//       12     4  reserved, 0
//       16     8  key identifier: the first 8 bytes of the SHA-512 of the
//                 signer's 32-byte Ed25519 public key
//       24     8  signed length: the number of bytes before the trailer
//                 (little-endian)
//       32    64  Ed25519 signature of the 64-byte SHA-512 digest of
//                 every byte before the trailer
#pragma once

#include <cstdint>

inline constexpr int UPDATE_SIGN_TRAILER_SIZE = 96;
inline constexpr int UPDATE_SIGN_MAGIC_SIZE = 8;
inline constexpr unsigned char UPDATE_SIGN_MAGIC[UPDATE_SIGN_MAGIC_SIZE] = {'T', 'I', 'D', 'E', 'S', 'I', 'G', 'N'};
inline constexpr uint16_t UPDATE_SIGN_VERSION = 1;
inline constexpr int UPDATE_SIGN_KEY_ID_SIZE = 8;
inline constexpr int UPDATE_SIGN_PUBLIC_KEY_SIZE = 32;
inline constexpr int UPDATE_SIGN_DIGEST_SIZE = 64;
inline constexpr int UPDATE_SIGN_SIGNATURE_SIZE = 64;

inline constexpr int UPDATE_SIGN_VERSION_OFFSET = 8;
inline constexpr int UPDATE_SIGN_SIZE_OFFSET = 10;
inline constexpr int UPDATE_SIGN_RESERVED_OFFSET = 12;
inline constexpr int UPDATE_SIGN_KEY_ID_OFFSET = 16;
inline constexpr int UPDATE_SIGN_LENGTH_OFFSET = 24;
inline constexpr int UPDATE_SIGN_SIGNATURE_OFFSET = 32;

struct UpdateSignTrailer {
    uint16_t version;
    uint16_t size;
    unsigned char keyId[UPDATE_SIGN_KEY_ID_SIZE];
    uint64_t signedLength;
    unsigned char signature[UPDATE_SIGN_SIGNATURE_SIZE];
};

enum UpdateSignTrailerResult {
    UPDATE_SIGN_TRAILER_OK,
    UPDATE_SIGN_TRAILER_ABSENT,     // no magic where a trailer would start
    UPDATE_SIGN_TRAILER_TRUNCATED,  // the magic stands less than a trailer from the end
    UPDATE_SIGN_TRAILER_VERSION,    // a version or size this reader does not know
    UPDATE_SIGN_TRAILER_LENGTH,     // signed length other than the bytes before the trailer
};

// Decodes the last bytes of a file of fileSize bytes: tail holds its last
// tailSize bytes (UPDATE_SIGN_TRAILER_SIZE, or all of a shorter file).
UpdateSignTrailerResult updateSign_ParseTrailer(const unsigned char *tail, int tailSize, uint64_t fileSize,
                                                UpdateSignTrailer *trailer);
// The trailer's bytes, for the tools that sign.
void updateSign_EncodeTrailer(const UpdateSignTrailer &trailer, unsigned char out[UPDATE_SIGN_TRAILER_SIZE]);
// A key identifier as 16 lower-case hexadecimal digits and a terminator.
void updateSign_KeyIdText(const unsigned char id[UPDATE_SIGN_KEY_ID_SIZE], char out[2 * UPDATE_SIGN_KEY_ID_SIZE + 1]);
