// Builds RPUF raw partition images and BUPF package files in memory, so
// that tests can write good files and damage them by hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/md5.h"

namespace upgrade_file {

using Bytes = std::vector<unsigned char>;

inline constexpr uint32_t kKiB = 1024;
inline constexpr size_t kRpufHeaderSize = 1024;

inline void PutLe32(Bytes &out, size_t at, uint32_t value) {
    if (out.size() < at + 4) out.resize(at + 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void AppendLe32(Bytes &out, uint32_t value) { PutLe32(out, out.size(), value); }

inline Bytes Md5(const Bytes &data) {
    Bytes digest(COMMON_MD5_DIGEST_LEN);
    CommonMd5 *md5 = nullptr;
    Common_Md5_Create(&md5);
    Common_Md5_Append(md5, data.data(), static_cast<int>(data.size()));
    Common_Md5_Finish(md5, digest.data(), nullptr);
    Common_Md5_Destroy(&md5);
    return digest;
}

// Count bytes of value, or a recognisable pattern from seed.
inline Bytes Fill(size_t count, unsigned char value) { return Bytes(count, value); }
inline Bytes Pattern(size_t count, unsigned seed) {
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>((i * 131 + seed * 17 + i / 251) & 0xFF);
    return out;
}

struct RpufPart {
    uint32_t addressKiB;
    uint32_t eraseKiB;
    Bytes data;  // padded with 0xFF to whole KiB
};

// Recomputes the header digest (over the header length the header gives),
// for tests that change a header field on purpose.
inline void RpufSealHeader(Bytes &file) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= uint32_t{file[4 + i]} << (8 * i);
    if (length > kRpufHeaderSize) length = kRpufHeaderSize;
    for (size_t i = 8; i < 24; ++i) file[i] = 0;
    Bytes digest = Md5(Bytes(file.begin(), file.begin() + length));
    std::copy(digest.begin(), digest.end(), file.begin() + 8);
}

inline Bytes Rpuf(const std::vector<uint32_t> &boards, const std::vector<RpufPart> &parts) {
    Bytes file(kRpufHeaderSize, 0);
    file[0] = 'B', file[1] = 'R', file[2] = 'P', file[3] = 'U';
    PutLe32(file, 4, kRpufHeaderSize);
    for (size_t i = 0; i < boards.size() && i < 16; ++i) PutLe32(file, 28 + 4 * i, boards[i]);
    file[95] = static_cast<unsigned char>(parts.size());
    uint32_t offsetKiB = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        Bytes data = parts[i].data;
        data.resize((data.size() + kKiB - 1) / kKiB * kKiB, 0xFF);
        const size_t entry = 96 + 32 * i;
        if (entry + 32 <= kRpufHeaderSize) {
            PutLe32(file, entry, offsetKiB);
            PutLe32(file, entry + 4, static_cast<uint32_t>(data.size() / kKiB));
            PutLe32(file, entry + 8, parts[i].addressKiB);
            PutLe32(file, entry + 12, parts[i].eraseKiB);
            Bytes digest = Md5(data);
            std::copy(digest.begin(), digest.end(), file.begin() + static_cast<long>(entry) + 16);
        }
        offsetKiB += static_cast<uint32_t>(data.size() / kKiB);
        file.insert(file.end(), data.begin(), data.end());
    }
    RpufSealHeader(file);
    return file;
}

struct BupfPackage {
    uint32_t type;
    Bytes data;
    std::string name = "";   // types 8, 9, 20: stored before the data
    uint32_t partition = 0;  // type 21: partition number plus one
    bool digest = true;      // false sets the switch that skips the check
};

inline constexpr size_t kBupfBaseSize = 36;
inline constexpr size_t kBupfPackageHeaderSize = 56;

inline Bytes BupfPackageBytes(const BupfPackage &p) {
    Bytes payload(p.name.begin(), p.name.end());
    payload.insert(payload.end(), p.data.begin(), p.data.end());
    Bytes out{'*', 'P', 'P', 'S'};
    AppendLe32(out, p.type);
    out.resize(16, 0);
    AppendLe32(out, static_cast<uint32_t>(payload.size()));
    AppendLe32(out, 0);
    AppendLe32(out, p.digest ? 0 : 1);
    Bytes digest = Md5(payload);
    out.insert(out.end(), digest.begin(), digest.end());
    AppendLe32(out, static_cast<uint32_t>(p.name.size()));
    AppendLe32(out, p.partition);
    AppendLe32(out, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Board table right after the base header, package table after it, the
// packages after that in order.
inline Bytes Bupf(const std::vector<uint32_t> &boards, const std::vector<BupfPackage> &packages,
                  bool reset = false) {
    // Magics as initial contents: g++ 12 at -O3 warns falsely about an
    // overflow when a list is inserted into an empty vector.
    Bytes out{'F', 'P', 'U', 'B'};
    AppendLe32(out, 1);  // type mark
    out.resize(16, 0);
    AppendLe32(out, reset ? 1 : 0);
    const uint32_t boardTable = kBupfBaseSize;
    const uint32_t packageTable = boardTable + 4 * static_cast<uint32_t>(boards.size());
    AppendLe32(out, static_cast<uint32_t>(boards.size()));
    AppendLe32(out, boardTable);
    AppendLe32(out, static_cast<uint32_t>(packages.size()));
    AppendLe32(out, packageTable);
    for (uint32_t board : boards) AppendLe32(out, board);
    uint32_t offset = packageTable + 4 * static_cast<uint32_t>(packages.size());
    std::vector<Bytes> bodies;
    for (const BupfPackage &p : packages) {
        bodies.push_back(BupfPackageBytes(p));
        AppendLe32(out, offset);
        offset += static_cast<uint32_t>(bodies.back().size());
    }
    for (const Bytes &b : bodies) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Where package i's header lies in a file built above.
inline size_t BupfPackageOffset(const Bytes &file, size_t i) {
    uint32_t table = 0;
    uint32_t offset = 0;
    for (int b = 0; b < 4; ++b) table |= uint32_t{file[32 + b]} << (8 * b);
    for (int b = 0; b < 4; ++b) offset |= uint32_t{file[table + 4 * i + b]} << (8 * b);
    return offset;
}

}  // namespace upgrade_file
