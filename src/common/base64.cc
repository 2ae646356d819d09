#include "common/base64.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/memory.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
// Largest input whose text length still fits an int.
constexpr int kEncodeMax = INT_MAX / 4 * 3 - 3;
constexpr unsigned kDecodeMax = INT_MAX / 3u * 4u - 4u;

// Every 12-bit value maps to its two characters, in memory order: one
// lookup per 12 bits instead of one per 6.
struct PairTable {
    uint16_t pair[4096];
};

constexpr PairTable MakePairs() {
    PairTable t{};
    for (int i = 0; i < 4096; ++i) {
        auto first = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]));
        auto second = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i & 63]));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        t.pair[i] = static_cast<uint16_t>(first << 8 | second);
#else
        t.pair[i] = static_cast<uint16_t>(second << 8 | first);
#endif
    }
    return t;
}
constexpr PairTable kPairs = MakePairs();

constexpr int8_t kSkip = -1;
struct DecodeTable {
    int8_t value[256];
};
constexpr DecodeTable MakeDecode() {
    DecodeTable t{};
    for (auto &v : t.value) v = kSkip;
    for (int i = 0; i < 64; ++i)
        t.value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    t.value[static_cast<unsigned char>(kPad)] = 0;
    return t;
}
constexpr DecodeTable kDecode = MakeDecode();

inline void PutQuad(char *out, uint32_t v) {
    std::memcpy(out, &kPairs.pair[v >> 12], 2);
    std::memcpy(out + 2, &kPairs.pair[v & 0xfff], 2);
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
    char *out = text;
    const unsigned char *p = data;
    int left = len;
    for (; left >= 6; left -= 6, p += 6, out += 8) {
        PutQuad(out, uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
        PutQuad(out + 4, uint32_t{p[3]} << 16 | uint32_t{p[4]} << 8 | p[5]);
    }
    for (; left >= 3; left -= 3, p += 3, out += 4)
        PutQuad(out, uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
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
    uint32_t values[4];
    int taken = 0;
    long padding = 0;
    for (unsigned i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int8_t v = kDecode.value[c];
        if (v == kSkip) continue;
        if (c == static_cast<unsigned char>(kPad)) ++padding;
        values[taken++] = static_cast<uint32_t>(v);
        if (taken == 4) {
            out[0] = static_cast<unsigned char>(values[0] << 2 | values[1] >> 4);
            out[1] = static_cast<unsigned char>(values[1] << 4 | values[2] >> 2);
            out[2] = static_cast<unsigned char>(values[2] << 6 | values[3]);
            out += 3;
            taken = 0;
        }
    }
    if (taken > 0) {
        while (taken < 4) values[taken++] = 0;
        out[0] = static_cast<unsigned char>(values[0] << 2 | values[1] >> 4);
        out[1] = static_cast<unsigned char>(values[1] << 4 | values[2] >> 2);
        out[2] = static_cast<unsigned char>(values[2] << 6 | values[3]);
        out += 3;
    }
    // Padding in excess of what the groups produced would make the length negative.
    long length = static_cast<long>(out - bytes) - padding;
    if (length < 0) length = 0;
    bytes[length] = 0;
    if (outLen) *outLen = static_cast<int>(length);
    return bytes;
}
