// The BUPF package file: a base header pointing at a table of board types
// and a table of packages, each package a 56-byte header followed by its
// payload (a partition image, a file, a gzip tar archive or a whole-flash
// image) with its own MD5 digest.
#pragma once

#include <cstdint>

#include "common/md5.h"

inline constexpr uint32_t BUPF_MAGIC = 0x42555046;          // "FPUB"
inline constexpr uint32_t BUPF_PACKAGE_MAGIC = 0x5350502A;  // "*PPS"

inline constexpr int BUPF_BASE_HEADER_SIZE = 36;
inline constexpr int BUPF_HEAD_BUFFER_SIZE = 10240;  // the start of the file, where both tables must lie
inline constexpr int BUPF_PACKAGE_HEADER_SIZE = 56;
inline constexpr uint32_t BUPF_MAX_BOARDS = 256;
inline constexpr uint32_t BUPF_MAX_PACKAGES = 32;
inline constexpr uint32_t BUPF_MAX_PAYLOAD = 0x20000000;  // 512 MiB
// Longest name a package may carry: a path (types 8, 9) or a partition
// name (type 20). Longer ones could name nothing on the device and would
// only cost memory to read.
inline constexpr uint32_t BUPF_MAX_PATH_NAME = 4095;
inline constexpr uint32_t BUPF_MAX_PARTITION_NAME = 63;

// Package types.
inline constexpr uint32_t BUPF_TYPE_MTD0 = 1;
inline constexpr uint32_t BUPF_TYPE_MTD3 = 2;
inline constexpr uint32_t BUPF_TYPE_MTD4 = 4;
inline constexpr uint32_t BUPF_TYPE_MTD2 = 5;
inline constexpr uint32_t BUPF_TYPE_FILE = 8;
inline constexpr uint32_t BUPF_TYPE_ARCHIVE = 9;
inline constexpr uint32_t BUPF_TYPE_NAMED_PARTITION = 20;
inline constexpr uint32_t BUPF_TYPE_NUMBERED_PARTITION = 21;
inline constexpr uint32_t BUPF_TYPE_WHOLE_FLASH = 22;

struct BupfBaseHeader {
    uint32_t magic;
    uint32_t typeMark;
    uint32_t resetFlag;
    uint32_t boardCount;
    uint32_t boardTableOffset;
    uint32_t packageCount;  // m_uPackageOffsetsNum
    uint32_t packageTableOffset;
};

struct BupfPackageHeader {
    uint32_t uMagicNumber;
    uint32_t type;
    uint32_t payloadLength;
    uint32_t digestSwitch;  // 0: the payload's digest is checked
    unsigned char md5[COMMON_MD5_DIGEST_LEN];
    uint32_t nameLength;    // types 8, 9, 20: bytes of name before the data
    uint32_t partitionPlusOne;  // type 21
};

// Decodes the first BUPF_BASE_HEADER_SIZE bytes.
BupfBaseHeader bupf_ParseBaseHeader(const unsigned char *bytes);
// Decodes BUPF_PACKAGE_HEADER_SIZE bytes.
BupfPackageHeader bupf_ParsePackageHeader(const unsigned char *bytes);

enum BupfBaseResult {
    BUPF_BASE_OK,
    BUPF_BASE_BAD_MAGIC,
    BUPF_BASE_BAD_PACKAGE_COUNT,
    BUPF_BASE_BAD_TYPE_MARK,
    BUPF_BASE_BAD_BOARD_COUNT,
    BUPF_BASE_TABLES_OUTSIDE,  // a table reaches past the bytes read
};
// Checks the base header in the order the installer reports it; held is
// the count of file bytes read from offset 0.
BupfBaseResult bupf_CheckBaseHeader(const BupfBaseHeader &h, uint32_t held);

enum BupfPackageResult {
    BUPF_PACKAGE_OK,
    BUPF_PACKAGE_BAD_MAGIC,
    BUPF_PACKAGE_TOO_LONG,
    BUPF_PACKAGE_NAME_TOO_LONG,  // past the payload, or past the limit of its kind
};
BupfPackageResult bupf_CheckPackageHeader(const BupfPackageHeader &h);

// True for the types whose payload begins with a name.
bool bupf_HasName(uint32_t type);
