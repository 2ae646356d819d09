// Base64 decoding takes outside text (HTTP authorisation). Any input must
// decode within the promised bounds, and any bytes must survive encoding
// and decoding unchanged. The same bytes also check MD5 fed in pieces
// against the one-call digest.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/base64.h"
#include "common/md5.h"
#include "common/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int len = static_cast<int>(size);

    int decodedLen = -1;
    unsigned char *decoded = Common_Base64_Decode(reinterpret_cast<const char *>(data),
                                                  static_cast<unsigned>(size), &decodedLen);
    if (!decoded || decodedLen < 0 || static_cast<size_t>(decodedLen) > (size + 3) / 4 * 3 ||
        decoded[decodedLen] != 0)
        std::abort();
    Common_Free(decoded, __func__, __LINE__);

    int textLen = -1;
    char *text = Common_Base64_Encode(data, len, &textLen);
    if (!text || textLen != (len + 2) / 3 * 4 || std::strlen(text) != static_cast<size_t>(textLen))
        std::abort();
    unsigned char *back = Common_Base64_Decode(text, static_cast<unsigned>(textLen), &decodedLen);
    if (!back || decodedLen != len || (len && std::memcmp(back, data, size) != 0)) std::abort();
    Common_Free(back, __func__, __LINE__);
    Common_Free(text, __func__, __LINE__);

    if (len > 0) {
        char whole[COMMON_MD5_HEX_LEN], pieces[COMMON_MD5_HEX_LEN];
        Common_Md5_Simply(data, len, nullptr, whole);
        CommonMd5Handle md5 = nullptr;
        if (Common_Md5_Create(&md5) != 0) std::abort();
        const size_t step = 1 + data[0] % 97;
        for (size_t at = 0; at < size; at += step)
            Common_Md5_Append(md5, data + at,
                              static_cast<int>(size - at < step ? size - at : step));
        Common_Md5_Finish(md5, nullptr, pieces);
        Common_Md5_Destroy(&md5);
        if (std::strcmp(whole, pieces) != 0) std::abort();
    }
    return 0;
}
