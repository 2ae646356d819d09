/*
 * Tests for the signature field helpers: reading a signature input value into a
 * CommonHttpSigInput, building the signature base from it, and finding a signature or a sha-512
 * digest in their fields by key. The base must follow the component order of the input and end
 * with an @signature-params line that repeats the parameters as written.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/signature_fields.h"

namespace {

std::string Text(CommonHttpSigText t) { return t.text ? std::string(t.text, t.len) : "<none>"; }

TEST(SignatureFields, InputIsReadAndTheBaseBuiltInItsOrder) {
    const char *value =
        R"(sig1=("@target-uri" "@method" "content-digest");created=1700000000;keyid="0a1b";nonce="n1";alg="ed25519";tag="SN7";expires=1700000300, sig2=("@method");keyid="x")";
    CommonHttpSigInput input;
    // The label and parameters come from the first member, sig1, and the later sig2 changes none
    // of them.
    ASSERT_EQ(Common_HttpSig_ParseInput(value, &input), 0);
    EXPECT_EQ(Text(input.label), "sig1");
    EXPECT_EQ(input.created, 1700000000);
    EXPECT_EQ(Text(input.keyid), "0a1b");
    EXPECT_EQ(Text(input.nonce), "n1");
    EXPECT_EQ(Text(input.alg), "ed25519");
    EXPECT_EQ(Text(input.tag), "SN7");
    char base[512];
    // Each component becomes a line of "name": value in the input's order, joined by LF with no LF
    // after the last line.
    const int len = Common_HttpSig_Base(input, "PUT", "http://192.0.2.10:10008/Update/SetMac", "sha-512=:AA==:", base,
                                        sizeof base);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(base, len),
              "\"@target-uri\": http://192.0.2.10:10008/Update/SetMac\n"
              "\"@method\": PUT\n"
              "\"content-digest\": sha-512=:AA==:\n"
              "\"@signature-params\": (\"@target-uri\" \"@method\" \"content-digest\");created=1700000000;keyid=\"0a1b\";"
              "nonce=\"n1\";alg=\"ed25519\";tag=\"SN7\";expires=1700000300");
    // A newline inside a value is refused, since it would add a line of its own to the base.
    EXPECT_EQ(Common_HttpSig_Base(input, "PUT", "http://h/x\nforged", "d", base, sizeof base), -1);
    // A 40-byte buffer is too small for the base, and the call returns -1 rather than writing part
    // of it.
    EXPECT_EQ(Common_HttpSig_Base(input, "PUT", "http://h/x", "d", base, 40), -1);
}

TEST(SignatureFields, InputsOutsideWhatACameraChecksAreRefused) {
    for (const char *bad : {
             "",
             R"(sig1=("@method" "@target-uri"))",                                     // digest not covered
             R"(sig1=("@method" "@target-uri" "content-digest" "date"))",             // more than checked
             R"(sig1=("@method" "@method" "content-digest"))",                        // twice
             R"(sig1=("@method" "@target-uri" "content-digest";sf))",                 // component parameters
             R"(sig1=("@method" "@target-uri" "content-digest");nonce=n)",            // token for a string
             R"(sig1=("@method" "@target-uri" "content-digest");created="1")",        // string for an integer
             R"(sig1=("@method" "@target-uri" "content-digest");created=1.5)",
             R"(sig1=("@method" "@target-uri" "content-digest");created=1;created=2)",
             R"(sig1=("@method" "@target-uri" "content-digest");tag="a\"b")",         // escapes
             R"(sig1=("@method" "@target-uri" "content-digest");nonce="a";nonce="b")",
             R"(sig1=("@method" "@target-uri" "content-digest") junk)",
             R"(Sig1=("@method" "@target-uri" "content-digest"))",                    // keys are lower case
             R"(sig1=("@method" "@target-uri" "content-digest);x=1)",                 // unterminated
         }) {
        CommonHttpSigInput input;
        EXPECT_EQ(Common_HttpSig_ParseInput(bad, &input), -1) << bad;
    }
    // One byte over COMMON_HTTPSIG_MAX_FIELD is refused, here even with no record to fill.
    EXPECT_EQ(Common_HttpSig_ParseInput(std::string(COMMON_HTTPSIG_MAX_FIELD + 1, 'a').c_str(), nullptr), -1);
}

TEST(SignatureFields, SignatureAndDigestAreFoundByTheirKeys) {
    const std::string sig64(86, 'A');  // 64 zero bytes: 86 digits and "=="
    unsigned char out[64];
    // Only the member under the key sig1 is read, so the short sig0 before it does not matter.
    EXPECT_EQ(Common_HttpSig_Signature(("sig0=:AA==:, sig1=:" + sig64 + "==:").c_str(), {"sig1", 4}, out), 0);
    EXPECT_EQ(Common_HttpSig_Signature(("sig0=:" + sig64 + "==:").c_str(), {"sig1", 4}, out), -1);
    EXPECT_EQ(Common_HttpSig_Signature("sig1=:AA==:", {"sig1", 4}, out), -1);           // too short
    EXPECT_EQ(Common_HttpSig_Signature(("sig1=\"" + sig64 + "\"").c_str(), {"sig1", 4}, out), -1);  // not bytes
    // The digest is taken from the sha-512 member alone, and parameters after its value are
    // allowed.
    EXPECT_EQ(Common_HttpSig_Digest(("sha-256=:AA==:, sha-512=:" + sig64 + "==:").c_str(), out), 0);
    EXPECT_EQ(Common_HttpSig_Digest(("sha-512=:" + sig64 + "==:;x=1").c_str(), out), 0);
    // A byte sequence missing its closing colon is refused.
    EXPECT_EQ(Common_HttpSig_Digest(("sha-512=:" + sig64 + "==").c_str(), out), -1);
    EXPECT_EQ(Common_HttpSig_Digest(("sha-512=:" + sig64 + "=:").c_str(), out), -1);   // not canonical
    EXPECT_EQ(Common_HttpSig_Digest(nullptr, out), -1);
}

}  // namespace
