// Signs request envelopes as a client that speaks RFC 9421 does, with
// libsodium, for the tests of the camera's check.
#pragma once

#include <sodium.h>

#include <string>

#include "api/api_fixture.h"
#include "common/base64.h"
#include "common/sha512.h"
#include "http/signature_fields.h"
#include "upgrade/sign_keys.h"

// Holds a fixed ed25519 key pair per seed byte: the seed is that byte repeated, so TestKey(7)
// always yields the same keys and the same Id, which lets a test rebuild another key's Id.
struct TestKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    explicit TestKey(unsigned char seedByte) {
        unsigned char seed[crypto_sign_SEEDBYTES];
        for (unsigned char &b : seed) b = seedByte;
        crypto_sign_seed_keypair(pk, sk, seed);
    }
    std::string Hex() const {
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        // Writes the public key as lower-case hex, two characters per byte, the form written to
        // AdminKeys in factory.ini.
        for (unsigned char b : pk) out += {kHex[b >> 4], kHex[b & 15]};
        return out;
    }
    std::string Id() const {
        unsigned char id[UPDATE_SIGN_KEY_ID_SIZE];
        char text[2 * UPDATE_SIGN_KEY_ID_SIZE + 1];
        // The key id comes from the camera's own updateSign_KeyId and updateSign_KeyIdText, so the
        // keyid a test signs with matches what the check derives from the provisioned keys.
        updateSign_KeyId(pk, id);
        updateSign_KeyIdText(id, text);
        return text;
    }
};

inline std::string Base64(const unsigned char *data, int len) {
    // The encoded text is freed with Common_Free, and a null result becomes an empty string.
    char *text = Common_Base64_Encode(data, len, nullptr);
    std::string out = text ? text : "";
    Common_Free(text, __func__, __LINE__);
    return out;
}

inline std::string ContentDigest(const std::string &body) {
    unsigned char digest[COMMON_SHA512_DIGEST_LEN];
    Common_Sha512_Simply(body.data(), body.size(), digest);
    // Digests the body's bytes and writes the result as "sha-512=:", the base64 text, then ":".
    return "sha-512=:" + Base64(digest, sizeof digest) + ":";
}

// What the signature says; each test changes one thing.
struct SignSpec {
    std::string method = "PUT";
    std::string uri = "/Update/SetCustomerSN";
    std::string host = "192.0.2.10:10008";
    // When this is empty and Data is given, SignedEnvelope fills in the compact Data. Setting it
    // makes the digest cover other text, as with a body changed after signing.
    std::string body;  // what the digest covers
    std::string nonce;
    // Goes into the tag parameter, which the check compares with this camera's serial.
    std::string serial = "CORESN0001";
    std::string keyid;  // empty: the signing key's own
    std::string alg = "ed25519";
};

// The three fields, as header values, for spec signed by key.
struct SignedFields {
    std::string input, signature, digest;
};

inline SignedFields Sign(const SignSpec &spec, const TestKey &key) {
    SignedFields out;
    out.digest = ContentDigest(spec.body);
    // Covers the method, the target URI and the content digest, with a fixed created time and the
    // keyid, nonce, algorithm and serial as parameters.
    out.input = "sig1=(\"@method\" \"@target-uri\" \"content-digest\");created=1700000000;keyid=\"" +
                (spec.keyid.empty() ? key.Id() : spec.keyid) + "\";nonce=\"" + spec.nonce + "\";alg=\"" + spec.alg +
                "\";tag=\"" + spec.serial + "\"";
    CommonHttpSigInput input;
    // The input is parsed and the signature base built by the camera's own code, so the signed
    // bytes are what the check rebuilds. If either step fails, the fields return with no
    // signature.
    if (Common_HttpSig_ParseInput(out.input.c_str(), &input) != 0) return out;
    char base[2048];
    const std::string target = "http://" + spec.host + spec.uri;
    const int len = Common_HttpSig_Base(input, spec.method.c_str(), target.c_str(), out.digest.c_str(), base, sizeof base);
    if (len < 0) return out;
    unsigned char signature[crypto_sign_BYTES];
    // A detached ed25519 signature over the first len bytes of the base, labelled sig1 like the
    // input.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<unsigned char *>(base), static_cast<size_t>(len), key.sk);
    out.signature = "sig1=:" + Base64(signature, sizeof signature) + ":";
    return out;
}

// A framed request envelope carrying the fields as "Header" members; its
// body is "Data" as the camera prints it.
inline CommonJson *SignedEnvelope(const SignSpec &spec, const TestKey &key, const std::string &dataJson) {
    CommonJson *env = Envelope(R"({"Header":{}})");
    Common_Json_SetAttrValue(env, -1, "Header/Uri", COMMON_JSON_STRING, spec.uri.c_str(), 0, 0);
    Common_Json_SetAttrValue(env, -1, "Header/Method", COMMON_JSON_STRING, spec.method.c_str(), 0, 0);
    Common_Json_SetAttrValue(env, -1, "Header/Host", COMMON_JSON_STRING, spec.host.c_str(), 0, 0);
    // A copy, so the caller's spec is not changed when the body is filled in.
    SignSpec withBody = spec;
    if (!dataJson.empty()) {
        CommonJson *data = Envelope(dataJson);
        Common_Json_AddItem(env, -1, "Data", data);
        // By default the digest covers Data in its compact form.
        if (spec.body.empty()) withBody.body = Compact(data);
    }
    const SignedFields fields = Sign(withBody, key);
    // The three fields are added after signing, so they sit in Header without being part of the
    // signed base.
    Common_Json_SetAttrValue(env, -1, "Header/Signature-Input", COMMON_JSON_STRING, fields.input.c_str(), 0, 0);
    Common_Json_SetAttrValue(env, -1, "Header/Signature", COMMON_JSON_STRING, fields.signature.c_str(), 0, 0);
    Common_Json_SetAttrValue(env, -1, "Header/Content-Digest", COMMON_JSON_STRING, fields.digest.c_str(), 0, 0);
    return env;
}
