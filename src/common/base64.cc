#include "common/base64.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/memory.h"

namespace {

// The camera's build optimises for size, which makes a call of each
// helper of the per-group loops; they are inlined whatever the flags.
#define TIDE_B64_HOT __attribute__((always_inline)) inline

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
// Largest input whose text length still fits an int.
constexpr int kEncodeMax = INT_MAX / 4 * 3 - 3;
constexpr unsigned kDecodeMax = INT_MAX / 3u * 4u - 4u;

// Every 12-bit value maps to its two characters, in memory order: one
// lookup per 12 bits instead of one per 6. The table is made at its first
// use in zeroed memory instead of being stored: its 8 KiB would be a
// twenty-fifth of the camera's executable, for a table made in a moment.
struct PairTable {
    uint16_t pair[4096];
};

const PairTable &Pairs() {
    static PairTable t;
    static const bool made = [] {
        for (int i = 0; i < 4096; ++i) {
            auto first = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]));
            auto second = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i & 63]));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            t.pair[i] = static_cast<uint16_t>(first << 8 | second);
#else
            t.pair[i] = static_cast<uint16_t>(second << 8 | first);
#endif
        }
        return true;
    }();
    (void)made;
    return t;
}

// Decoding values: 0 to 63 for the alphabet, and two marks above them
// so that four values or-ed together tell at once whether all four are
// plain alphabet characters.
constexpr uint8_t kPadMark = 64;
constexpr uint8_t kSkip = 128;
struct DecodeTable {
    uint8_t value[256];
};
constexpr DecodeTable MakeDecode() {
    DecodeTable t{};
    for (auto &v : t.value) v = kSkip;
    for (int i = 0; i < 64; ++i)
        t.value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    t.value[static_cast<unsigned char>(kPad)] = kPadMark;
    return t;
}
constexpr DecodeTable kDecode = MakeDecode();

TIDE_B64_HOT uint8_t DecodeValue(char c) {
    return kDecode.value[static_cast<unsigned char>(c)];
}

TIDE_B64_HOT unsigned char *PutTriple(unsigned char *out, uint32_t v) {
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
    return out + 3;
}

TIDE_B64_HOT void PutQuad(const PairTable &pairs, char *out, uint32_t v) {
    std::memcpy(out, &pairs.pair[v >> 12], 2);
    std::memcpy(out + 2, &pairs.pair[v & 0xfff], 2);
}

}  // namespace

char *Common_Base64_Encode(const unsigned char *data, int len, int *outLen) {
    if (outLen) *outLen = 0;
    if (!data || len < 0) len = 0;
    if (len > kEncodeMax) return nullptr;
    const int textLen = (len + 2) / 3 * 4;
    auto *text =
        static_cast<char *>(Common_Malloc(textLen + 1, nullptr, "Common_Base64_Encode", __LINE__));
    if (!text) return nullptr;
    const PairTable &pairs = Pairs();
    char *out = text;
    const unsigned char *p = data;
    int left = len;
    for (; left >= 6; left -= 6, p += 6, out += 8) {
        PutQuad(pairs, out, uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
        PutQuad(pairs, out + 4, uint32_t{p[3]} << 16 | uint32_t{p[4]} << 8 | p[5]);
    }
    for (; left >= 3; left -= 3, p += 3, out += 4)
        PutQuad(pairs, out, uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
    if (left > 0) {
        uint32_t v = uint32_t{p[0]} << 16 | (left > 1 ? uint32_t{p[1]} << 8 : 0);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = left > 1 ? kAlphabet[(v >> 6) & 63] : kPad;
        out[3] = kPad;
        out += 4;
    }
    *out = 0;
    if (outLen) *outLen = textLen;
    return text;
}

unsigned char *Common_Base64_Decode(const char *text, unsigned len, int *outLen) {
    if (outLen) *outLen = 0;
    if (!text) len = 0;
    if (len > kDecodeMax) return nullptr;
    // Every group, an incomplete last one included, and the terminator.
    const size_t capacity = (static_cast<size_t>(len) + 3) / 4 * 3 + 1;
    auto *bytes = static_cast<unsigned char *>(
        Common_Malloc(static_cast<int>(capacity), nullptr, "Common_Base64_Decode", __LINE__));
    if (!bytes) return nullptr;
    unsigned char *out = bytes;
    uint32_t group = 0;
    int taken = 0;
    long padding = 0;
    const char *p = text;
    const char *const end = text + len;
    for (;;) {
        // Between groups, whole groups of four alphabet characters (nearly
        // all of a text) are decoded at once; anything else goes one
        // character at a time below.
        if (taken == 0) {
            for (; end - p >= 4; p += 4) {
                const uint32_t a = DecodeValue(p[0]), b = DecodeValue(p[1]),
                               c = DecodeValue(p[2]), d = DecodeValue(p[3]);
                if ((a | b | c | d) >= kPadMark) break;
                out = PutTriple(out, a << 18 | b << 12 | c << 6 | d);
            }
        }
        if (p == end) break;
        uint8_t v = DecodeValue(*p++);
        if (v == kSkip) continue;
        if (v == kPadMark) {
            ++padding;
            v = 0;
        }
        group = group << 6 | v;
        if (++taken == 4) {
            out = PutTriple(out, group);
            group = 0;
            taken = 0;
        }
    }
    if (taken > 0) out = PutTriple(out, group << (6 * (4 - taken)));
    // Padding in excess of what the groups produced would make the length negative.
    long length = static_cast<long>(out - bytes) - padding;
    if (length < 0) length = 0;
    bytes[length] = 0;
    if (outLen) *outLen = static_cast<int>(length);
    return bytes;
}
