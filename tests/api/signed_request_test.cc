/*
 * Checks the signed-request gate that changes must pass. update_auth_Check verifies an ed25519
 * signature over the method, target URI and body digest against admin keys read from factory.ini.
 * It also requires a single-use nonce from update_nonce_Issue and tracks a per-source failure
 * budget in update_authBudget. Envelopes are signed with request_signer.h, which uses the camera's
 * own parsing and base-building helpers. The nonce and budget tables are process-wide, so SetUp
 * resets both, provisions two admin keys and gives conn_ the peer address the budget counts
 * against. Later tests run the gate through updateStartProc and through an HTTP request parsed
 * from raw text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/dispatcher.h"
#include "api/json_util.h"
#include "api/request_budget.h"
#include "api/request_nonce.h"
#include "api/request_signer.h"
#include "api/signed_request.h"
#include "common/clock.h"
#include "http/http.h"
#include "transport/server.h"

namespace {

constexpr const char *kData = R"({"CustomerSN":"NEW-SN","SerialNumber":"CORESN0001"})";

class SignedRequestTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // libsodium is initialised before any signing, and the nonce and budget tables are reset
        // so earlier tests' nonces and failures don't carry over.
        ASSERT_GE(sodium_init(), 0);
        update_nonce_Reset();
        update_authBudget_Reset();
        // Provisions two admin keys, comma-separated in hex, so a signature by either one is
        // accepted.
        Provision("AdminKeys=" + other_.Hex() + "," + admin_.Hex() + "\n");
        // The peer address is the source the failure budget counts against.
        conn_.nPeerAddr = inet_addr("192.0.2.50");
    }
    void TearDown() override {
        Common_Json_Delete(reply_);
        DeviceTest::TearDown();
    }
    void Provision(const std::string &factory) { sim_.Write("factory.ini", factory); }
    // What discovery advertises: the method changes must be signed with.
    std::string Advertised() {
        CommonJson *reply = update_json_NewReply(0, false, true);
        update_auth_Advertise(reply);
        const std::string method = TextAt(reply, "Data/RequestAuth");
        Common_Json_Delete(reply);
        return method;
    }

    std::string Nonce() {
        char nonce[UPDATE_NONCE_TEXT_SIZE];
        // Issued at the current system count, so the nonce is live for the checks that follow at
        // once.
        EXPECT_EQ(update_nonce_Issue(Common_GetSystemCount64(), nonce), 0);
        return nonce;
    }
    SignSpec Spec() {
        SignSpec spec;
        spec.nonce = Nonce();
        return spec;
    }
    // The check's code for the envelope; the refusal stays in reply_.
    int Check(CommonJson *env) {
        Common_Json_Delete(reply_);
        reply_ = nullptr;
        // Returns 0 when the request may proceed, or a refusal code with the refusal reply left in
        // reply_; the envelope is always freed here.
        const int code = update_auth_Check(&conn_, env, &reply_, nullptr);
        Common_Json_Delete(env);
        return code;
    }

    TestKey admin_{7};
    TestKey other_{9};     // also an admin key: rotation keeps two
    TestKey stranger_{11};
    UpdateConn conn_{};
    CommonJson *reply_ = nullptr;
};

TEST_F(SignedRequestTest, AGoodSignatureByAnyAdminKeyPassesOnce) {
    // The same spec, and so the same nonce, is signed twice: the first use passes and the second
    // is refused as already used.
    for (const TestKey *key : {&admin_, &other_}) {
        const SignSpec spec = Spec();
        EXPECT_EQ(Check(SignedEnvelope(spec, *key, kData)), 0);
        EXPECT_EQ(Check(SignedEnvelope(spec, *key, kData)), UPDATE_AUTH_REFUSED_CODE);
        EXPECT_EQ(TextAt(reply_, "Header/Describe"), "nonce already used");
    }
}

TEST_F(SignedRequestTest, EveryFlawIsRefusedWithItsReasonAndANextNonce) {
    struct Case {
        const char *name;
        void (*flaw)(SignSpec &);
        const TestKey *key;  // null: the admin key
        const char *reason;
    };
    const TestKey &stranger = stranger_;
    // The keyid is looked up first. A stranger's own keyid is an unknown key, while the admin's
    // keyid, rebuilt by TestKey(7), with a stranger's signature fails verification.
    const Case cases[] = {
        {"wrong key", [](SignSpec &) {}, &stranger, "unknown key"},
        {"admin's key id, stranger's signature",
         [](SignSpec &s) { s.keyid = TestKey(7).Id(); }, &stranger, "signature does not verify"},
        {"another camera", [](SignSpec &s) { s.serial = "CORESN0002"; }, nullptr, "signed for another camera"},
        {"unknown nonce", [](SignSpec &s) { s.nonce = std::string(32, 'a'); }, nullptr, "unknown nonce"},
        {"body changed after signing", [](SignSpec &s) { s.body = R"({"CustomerSN":"OLD-SN","SerialNumber":"CORESN0001"})"; },
         nullptr, "body does not match Content-Digest"},
        {"other method signed", [](SignSpec &s) { s.method = "POST"; }, nullptr, "signature does not verify"},
        {"other path signed", [](SignSpec &s) { s.uri = "/Update/SetMac"; }, nullptr, "signature does not verify"},
        {"other algorithm", [](SignSpec &s) { s.alg = "rsa-pss-sha512"; }, nullptr, "algorithm is not ed25519"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case so failures from earlier cases can't make a later one throttled instead
        // of refused.
        update_authBudget_Reset();
        SignSpec spec = Spec();
        c.flaw(spec);
        CommonJson *env = SignedEnvelope(spec, c.key ? *c.key : admin_, kData);
        // What was signed differs from what is sent only in the flaw.
        Common_Json_SetAttrValue(env, -1, "Header/Method", COMMON_JSON_STRING, "PUT", 0, 0);
        Common_Json_SetAttrValue(env, -1, "Header/Uri", COMMON_JSON_STRING, "/Update/SetCustomerSN", 0, 0);
        // Each refusal names its reason and carries this camera's serial.
        EXPECT_EQ(Check(env), UPDATE_AUTH_REFUSED_CODE);
        EXPECT_EQ(TextAt(reply_, "Header/Describe"), c.reason);
        EXPECT_EQ(TextAt(reply_, "Data/SerialNumber"), "CORESN0001");
        if (std::string(c.reason) == "signed for another camera") {
            // Every camera of a broadcast sees it: no nonce, no budget used.
            EXPECT_EQ(TextAt(reply_, "Data/Nonce"), "<none>");
            continue;
        }
        // Every other refusal hands out a fresh 32-character nonce, repeated in Accept-Signature,
        // for the client's next attempt.
        EXPECT_EQ(TextAt(reply_, "Data/Nonce").size(), 32u);
        EXPECT_NE(TextAt(reply_, "Header/Accept-Signature").find(TextAt(reply_, "Data/Nonce")), std::string::npos);
    }
}

TEST_F(SignedRequestTest, RequestsForAnotherCameraDoNotSpendTheBudget) {
    // After twice the budget's worth of refusals for another serial, a good request still passes,
    // so those refusals spent nothing.
    for (int i = 0; i < 2 * UPDATE_AUTH_FAIL_BUDGET; ++i) {
        SignSpec spec = Spec();
        spec.serial = "CORESN0002";
        EXPECT_EQ(Check(SignedEnvelope(spec, admin_, kData)), UPDATE_AUTH_REFUSED_CODE);
    }
    EXPECT_EQ(Check(SignedEnvelope(Spec(), admin_, kData)), 0);
}

TEST_F(SignedRequestTest, UnsignedAndMalformedFieldsAreRefused) {
    const SignSpec spec = Spec();
    struct Case {
        const char *member, *value, *reason;
    };
    const Case cases[] = {
        {"Signature", nullptr, "signed request required"},
        {"Signature-Input", "sig1=(\"@method\" \"@target-uri\");nonce=\"x\"", "malformed Signature-Input"},
        {"Signature-Input", "sig1=(\"@method\" \"@target-uri\" \"content-digest\");keyid=\"k\"",
         "Signature-Input lacks created, keyid, nonce or tag"},
        {"Signature", "sig2=:AAAA:", "malformed Signature"},
        {"Content-Digest", "sha-256=:AAAA:", "sha-512 Content-Digest required"},
        {"Host", nullptr, "Host required"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + (c.value ? c.value : "(none)"));
        // Every case reuses the same spec and nonce; each envelope has one Header member replaced
        // or removed.
        CommonJson *env = SignedEnvelope(spec, admin_, kData);
        CommonJson *header = Common_Json_GetItem(env, -1, "Header");
        if (c.value)
            Common_Json_SetAttrValue(header, -1, c.member, COMMON_JSON_STRING, c.value, 0, 0);
        else
            Common_Json_Delete(Common_Json_DetachItem(header, -1, c.member));
        EXPECT_EQ(Check(env), UPDATE_AUTH_REFUSED_CODE);
        EXPECT_EQ(TextAt(reply_, "Header/Describe"), c.reason);
    }
    // None of them used the nonce up.
    EXPECT_EQ(Check(SignedEnvelope(spec, admin_, kData)), 0);
}

TEST_F(SignedRequestTest, KeysDecideAndUnreadableFactoryDataRefuses) {
    // Discovery advertises a signature exactly when changes need one.
    EXPECT_EQ(Advertised(), "ed25519");
    // Without AdminKeys, an unsigned change passes and discovery advertises nothing.
    Provision("SerialNumber=CORESN0001\n");
    EXPECT_EQ(Check(Envelope(R"({"Header":{"Uri":"/Update/SetCustomerSN","Method":"put"}})")), 0);
    EXPECT_EQ(Advertised(), "<none>");
    // Keys that can't be read refuse every change while discovery keeps advertising ed25519. Here
    // they are cut short, and below factory.ini is a directory.
    Provision("AdminKeys=" + admin_.Hex().substr(2) + "\n");  // a key cut short
    EXPECT_EQ(Check(SignedEnvelope(Spec(), admin_, kData)), UPDATE_AUTH_REFUSED_CODE);
    EXPECT_EQ(TextAt(reply_, "Header/Describe"), "admin keys unreadable: changes refused");
    EXPECT_EQ(Advertised(), "ed25519");
    std::filesystem::remove(sim_.Path() + "/factory.ini");
    std::filesystem::create_directory(sim_.Path() + "/factory.ini");  // there, but cannot be read
    EXPECT_EQ(Check(SignedEnvelope(Spec(), admin_, kData)), UPDATE_AUTH_REFUSED_CODE);
    EXPECT_EQ(TextAt(reply_, "Header/Describe"), "admin keys unreadable: changes refused");
    EXPECT_EQ(Advertised(), "ed25519");
}

TEST_F(SignedRequestTest, CostlyFailuresPastTheBudgetAreRefusedUnchecked) {
    // Refused on their face, for free: no budget spent.
    for (int i = 0; i < 2 * UPDATE_AUTH_FAIL_BUDGET; ++i)
        EXPECT_EQ(Check(SignedEnvelope(Spec(), stranger_, kData)), UPDATE_AUTH_REFUSED_CODE);
    // The admin's keyid with a stranger's signature passes the face checks and fails verification,
    // each failure costing budget. A new nonce is issued for each attempt.
    SignSpec forged = Spec();
    forged.keyid = admin_.Id();
    for (int i = 0; i < UPDATE_AUTH_FAIL_BUDGET; ++i) {
        forged.nonce = Nonce();
        EXPECT_EQ(Check(SignedEnvelope(forged, stranger_, kData)), UPDATE_AUTH_REFUSED_CODE);
    }
    const SignSpec good = Spec();
    // With the budget gone, a good request from the same address is throttled before any check and
    // gets no nonce.
    EXPECT_EQ(Check(SignedEnvelope(good, admin_, kData)), UPDATE_AUTH_THROTTLED_CODE);
    EXPECT_EQ(TextAt(reply_, "Header/Describe"), "too many bad signatures; try again later");
    EXPECT_EQ(TextAt(reply_, "Data/Nonce"), "<none>");
    // Another address keeps its own budget, and the nonce was not used.
    conn_.nPeerAddr = inet_addr("192.0.2.51");
    EXPECT_EQ(Check(SignedEnvelope(good, admin_, kData)), 0);
}

TEST(RequestBudget, SourcesPastTheTableShareOneAccountAndWindowsEnd) {
    update_authBudget_Reset();
    const int64_t t0 = 1000000;
    // Addresses 1 through UPDATE_AUTH_SOURCES each take a table slot. Addresses past that share
    // one overflow account, which the next loop exhausts.
    for (uint32_t a = 1; a <= UPDATE_AUTH_SOURCES; ++a) update_authBudget_Fail(a, t0);
    for (int i = 0; i < UPDATE_AUTH_FAIL_BUDGET; ++i) update_authBudget_Fail(1000 + i, t0);  // all in the shared one
    EXPECT_FALSE(update_authBudget_Allows(5000, t0));
    EXPECT_TRUE(update_authBudget_Allows(1, t0));  // a tracked source keeps its own
    // Failures count only within UPDATE_AUTH_FAIL_WINDOW_MS: at exactly t0 plus the window, the
    // shared account allows requests again.
    EXPECT_TRUE(update_authBudget_Allows(5000, t0 + UPDATE_AUTH_FAIL_WINDOW_MS));
}

TEST(RequestNonce, ExpiresAndTheTableStaysBounded) {
    update_nonce_Reset();
    const int64_t t0 = 5000000;
    char first[UPDATE_NONCE_TEXT_SIZE];
    ASSERT_EQ(update_nonce_Issue(t0, first), 0);
    // At the lifetime boundary, the nonce is live one millisecond before t0 plus
    // UPDATE_NONCE_LIFE_MS and expired at that moment, and an expired nonce can't be used. A
    // 31-character length never matches.
    EXPECT_EQ(update_nonce_State(first, 32, t0 + UPDATE_NONCE_LIFE_MS - 1), UPDATE_NONCE_LIVE);
    EXPECT_EQ(update_nonce_State(first, 32, t0 + UPDATE_NONCE_LIFE_MS), UPDATE_NONCE_EXPIRED);
    EXPECT_FALSE(update_nonce_Use(first, 32, t0 + UPDATE_NONCE_LIFE_MS));
    EXPECT_EQ(update_nonce_State(first, 31, t0), UPDATE_NONCE_UNKNOWN);
    // A flood of requests for nonces pushes out the oldest, nothing grows.
    char last[UPDATE_NONCE_TEXT_SIZE];
    // Issuing UPDATE_NONCE_SLOTS more nonces evicts the first. The last one can be used once and
    // then reads as used.
    for (int i = 1; i <= UPDATE_NONCE_SLOTS; ++i) ASSERT_EQ(update_nonce_Issue(t0 + i, last), 0);
    EXPECT_EQ(update_nonce_State(first, 32, t0 + 100), UPDATE_NONCE_UNKNOWN);
    EXPECT_TRUE(update_nonce_Use(last, 32, t0 + 100));
    EXPECT_EQ(update_nonce_State(last, 32, t0 + 100), UPDATE_NONCE_USED);
}

// Through the dispatcher: reads stay open, changes are refused before the
// resource runs, discovery advertises what is enforced.
TEST_F(SignedRequestTest, DispatcherGuardsEveryChangeAndDiscoveryAdvertises) {
    // The dispatcher answers every change, including PrepareUpdate by get and Restore, with return
    // 0 and the refused code in the reply.
    const char *changes[][2] = {
        {"/Update/SetOnvifDiscovery", "put"}, {"/Update/SetMac", "put"},     {"/Update/SetCustomerSN", "put"},
        {"/Update/NetConfig", "put"},         {"/Update/PrepareUpdate", "get"}, {"/Update/Start", "post"},
        {"/Update/Updating/1", "delete"},     {"/Update/ClearIpTable", "post"}, {"/Update/Restore", "post"},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c[0]);
        update_authBudget_Reset();
        CommonJson *request = Envelope(std::string(R"({"Header":{"Uri":")") + c[0] + R"(","Method":")" + c[1] +
                                       R"("},"Data":{"SerialNumber":"CORESN0001","OnvifDiscoveryStatus":0}})");
        Common_Json_Delete(reply_);
        reply_ = nullptr;
        ASSERT_EQ(updateStartProc("eth0", &conn_, request, &reply_, nullptr), 0);
        Common_Json_Delete(request);
        EXPECT_EQ(IntAt(reply_, "Header/Code"), UPDATE_AUTH_REFUSED_CODE);
    }
    EXPECT_EQ(bstart.load(), 0);  // PrepareUpdate did not run
    // Reads are never refused. The last one, Discovery, leaves its reply in reply_ so the checks
    // below can see what it advertises.
    for (const char *read :
         {"/Update", "/Update/TransMode", "/Update/Updating/1", "/Update/Capabilities", "/Update/Discovery"}) {
        CommonJson *request = Envelope(std::string(R"({"Header":{"Uri":")") + read + R"(","Method":"get"}})");
        Common_Json_Delete(reply_);
        reply_ = nullptr;
        ASSERT_EQ(updateStartProc("eth0", &conn_, request, &reply_, nullptr), 0) << read;
        Common_Json_Delete(request);
        EXPECT_NE(IntAt(reply_, "Header/Code"), UPDATE_AUTH_REFUSED_CODE) << read;
    }
    EXPECT_EQ(TextAt(reply_, "Data/RequestAuth"), "ed25519");
    // The nonce discovery hands out is live and is used below to sign a change.
    const std::string nonce = TextAt(reply_, "Data/Nonce");
    EXPECT_EQ(update_nonce_State(nonce.c_str(), static_cast<int>(nonce.size()), Common_GetSystemCount64()),
              UPDATE_NONCE_LIVE);

    // A signed change reaches its resource (which then fails for want of
    // the core service).
    SignSpec spec;
    // The default spec is a signed SetCustomerSN for this camera, and its Data is kData.
    spec.nonce = nonce;
    CommonJson *request = SignedEnvelope(spec, admin_, kData);
    Common_Json_Delete(reply_);
    reply_ = nullptr;
    ASSERT_EQ(updateStartProc("eth0", &conn_, request, &reply_, nullptr), 0);
    Common_Json_Delete(request);
    EXPECT_EQ(IntAt(reply_, "Header/Code"), -1);
    EXPECT_EQ(TextAt(reply_, "Data/Nonce").size(), 32u);  // for the next change

    // With no keys provisioned, discovery advertises no method and hands out no nonce.
    Provision("SerialNumber=CORESN0001\n");
    request = Envelope(R"({"Header":{"Uri":"/Update/Discovery","Method":"get"}})");
    Common_Json_Delete(reply_);
    reply_ = nullptr;
    ASSERT_EQ(updateStartProc("eth0", &conn_, request, &reply_, nullptr), 0);
    Common_Json_Delete(request);
    EXPECT_EQ(TextAt(reply_, "Data/RequestAuth"), "<none>");
    EXPECT_EQ(TextAt(reply_, "Data/Nonce"), "<none>");
}

// An RFC 9421 client over HTTP: header names in its own letter case, and
// the digest of the body's bytes as sent, whatever their spacing.
TEST_F(SignedRequestTest, HttpRequestIsCheckedAgainstItsRawBody) {
    // The body keeps irregular spacing, so its digest differs from that of the compact Data, and
    // the header names are lower case.
    SignSpec spec = Spec();
    spec.body = R"({ "CustomerSN": "NEW-SN",   "SerialNumber": "CORESN0001" })";
    const SignedFields fields = Sign(spec, admin_);
    const std::string text = "PUT /Update/SetCustomerSN HTTP/1.1\r\nhost: 192.0.2.10:10008\r\n"
                             "content-digest: " + fields.digest + "\r\nsignature-input: " + fields.input +
                             "\r\nsignature: " + fields.signature + "\r\ncontent-type: application/json\r\n"
                             "content-length: " + std::to_string(spec.body.size()) + "\r\n\r\n" + spec.body;
    for (int attempt = 0; attempt < 2; ++attempt) {
        CommonHttpMsg msg;
        Common_Http_Init(&msg);
        ASSERT_GE(Common_Http_Parse(text.data(), static_cast<int>(text.size()), &msg), 0);
        CommonJson *env = nullptr;
        ASSERT_EQ(Common_Http_Http2Json(&msg, &env), 0);
        // bHttp and the raw body make the check digest the bytes received rather than Data
        // reprinted; the body stays valid until Common_Http_Free.
        conn_.bHttp = 1;
        conn_.pRequestBody = msg.pBody;
        conn_.nRequestBodyLen = msg.nBodyLen;
        // The same text is parsed twice: the first check passes, and the second is refused with
        // the nonce already used.
        EXPECT_EQ(Check(env), attempt == 0 ? 0 : UPDATE_AUTH_REFUSED_CODE);
        Common_Http_Free(&msg);
    }
}

}  // namespace
