// The check of the signed-request field parsers, shared by the fuzz
// target and the replay of its corpus: the input is three field values
// (Signature-Input, Signature, Content-Digest) separated by newlines.
// Nothing may read outside a value, a parsed input must describe a part
// of its own value, and the signature base built from it must end with
// that part.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "http/signature_fields.h"

namespace signature_checks {

inline bool FieldsHold(const uint8_t *data, size_t size) {
    std::string fields[3];
    int at = 0;
    for (size_t i = 0; i < size && at < 3; ++i) {
        if (data[i] == '\n') {
            ++at;
            continue;
        }
        if (data[i]) fields[at] += static_cast<char>(data[i]);
    }
    unsigned char bytes[COMMON_HTTPSIG_SIGNATURE_SIZE];
    Common_HttpSig_Digest(fields[2].c_str(), bytes);
    CommonHttpSigInput input;
    if (Common_HttpSig_ParseInput(fields[0].c_str(), &input) != 0) {
        Common_HttpSig_Signature(fields[1].c_str(), {"sig1", 4}, bytes);
        return true;
    }
    const char *begin = fields[0].c_str();
    const char *end = begin + fields[0].size();
    for (const CommonHttpSigText &t : {input.label, input.params, input.keyid, input.nonce, input.alg, input.tag})
        if (t.text && (t.text < begin || t.text + t.len > end || t.len < 0)) return false;
    unsigned seen = 0;
    for (CommonHttpSigComponent c : input.components) seen |= 1u << c;
    if (seen != 7u) return false;
    Common_HttpSig_Signature(fields[1].c_str(), input.label, bytes);
    char base[COMMON_HTTPSIG_MAX_FIELD * 2];
    const int len = Common_HttpSig_Base(input, "PUT", "http://h/Update/SetMac", fields[2].c_str(), base, sizeof base);
    if (len < 0)
        return fields[2].find_first_of("\r\n") != std::string::npos ||
               fields[2].size() + static_cast<size_t>(input.params.len) + 128 > sizeof base;
    return len >= input.params.len && std::memcmp(base + len - input.params.len, input.params.text, input.params.len) == 0;
}

}  // namespace signature_checks
