// The header fields of a signed request: HTTP Message Signatures (RFC
// 9421: "Signature-Input", "Signature") over "@method", "@target-uri" and
// a "Content-Digest" (RFC 9530) of the body, and the signature base both
// sides build from them. The camera checks with it and the PC tool signs
// with it, so both build the same bytes.
//
// Only what a camera's requests need is read: the first signature of
// "Signature-Input", covering exactly those three components (in any
// order, without parameters), with sf-string and integer parameters; a
// string with a backslash escape is refused. Nothing here allocates,
// except the Base64 decoding of a byte sequence.
#pragma once

#include <cstdint>

inline constexpr int COMMON_HTTPSIG_SIGNATURE_SIZE = 64;   // Ed25519
inline constexpr int COMMON_HTTPSIG_DIGEST_SIZE = 64;      // sha-512
inline constexpr int COMMON_HTTPSIG_COMPONENTS = 3;
// Longest field value read; a camera's request fits its 1 KiB head.
inline constexpr int COMMON_HTTPSIG_MAX_FIELD = 1024;

enum CommonHttpSigComponent : uint8_t {
    COMMON_HTTPSIG_METHOD,          // "@method"
    COMMON_HTTPSIG_TARGET_URI,      // "@target-uri"
    COMMON_HTTPSIG_CONTENT_DIGEST,  // "content-digest"
};

// A piece of the field value it was parsed from (not terminated).
struct CommonHttpSigText {
    const char *text = nullptr;
    int len = 0;
};

struct CommonHttpSigInput {
    CommonHttpSigText label;
    CommonHttpSigText params;  // inner list and parameters as sent: "@signature-params"
    CommonHttpSigComponent components[COMMON_HTTPSIG_COMPONENTS] = {};
    bool hasCreated = false;
    int64_t created = 0;
    CommonHttpSigText keyid, nonce, alg, tag;  // len 0 when absent
};

// Parses the first signature of a "Signature-Input" value. 0, or -1 when
// it is malformed or covers other components.
int Common_HttpSig_ParseInput(const char *value, CommonHttpSigInput *input);
// The signature that "Signature" gives under label: 0, or -1 when it has
// none or it is not 64 bytes.
int Common_HttpSig_Signature(const char *value, CommonHttpSigText label,
                             unsigned char signature[COMMON_HTTPSIG_SIGNATURE_SIZE]);
// The "sha-512" member of a "Content-Digest" value: 0, or -1.
int Common_HttpSig_Digest(const char *value, unsigned char digest[COMMON_HTTPSIG_DIGEST_SIZE]);

// The signature base (RFC 9421 section 2.5) into out: its length, or -1
// when it does not fit size bytes. contentDigest is the field's value.
int Common_HttpSig_Base(const CommonHttpSigInput &input, const char *method, const char *targetUri,
                        const char *contentDigest, char *out, int size);
