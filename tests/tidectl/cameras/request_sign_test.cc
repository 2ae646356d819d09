// tidectl's signatures against the camera's own check, in both framings.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <string>

#include "api/api_fixture.h"
#include "api/request_budget.h"
#include "api/request_nonce.h"
#include "api/signed_request.h"
#include "common/clock.h"
#include "http/http.h"
#include "tidectl/cameras/request_sign.h"
#include "transport/server.h"

namespace {

using namespace tidectl;

// Each test gets the simulated camera root from DeviceTest; sim_ writes files into that root,
// where the camera side reads its keys.
class RequestSignTest : public DeviceTest {
protected:
    // A signing key pair is derived from a fixed seed and its public key is written to factory.ini
    // as AdminKeys, so the camera side checks signatures against it. The nonce store and the auth
    // budget are reset afterwards, so each test starts with no issued nonces and nothing spent.
    void SetUp() override {
        DeviceTest::SetUp();
        ASSERT_GE(sodium_init(), 0);
        unsigned char seed[crypto_sign_SEEDBYTES] = {3};
        crypto_sign_seed_keypair(key_.publicKey, key_.secret, seed);
        static const char kHex[] = "0123456789abcdef";
        std::string hex;
        // Each key byte becomes two lowercase hex digits, high nibble first; 0x3f gives "3f".
        for (unsigned char b : key_.publicKey) hex += {kHex[b >> 4], kHex[b & 15]};
        sim_.Write("factory.ini", "AdminKeys=" + hex + "\n");
        update_nonce_Reset();
        update_authBudget_Reset();
    }
    // Issues a nonce from the camera's own store at the current system count, the same kind of
    // nonce a camera reply would carry.
    std::string Nonce() {
        char nonce[UPDATE_NONCE_TEXT_SIZE];
        EXPECT_EQ(update_nonce_Issue(Common_GetSystemCount64(), nonce), 0);
        return nonce;
    }
    JsonPtr Start() {
        JsonPtr env = ParseJson(R"({"Header":{"Uri":"/Update/Start","Method":"post"},)"
                                R"("Data":{"TransMode":2,"FileSize":1.5e7,"Md5sum":"0123","FilePath":"a \"b\" \u00e9"}})",
                                nullptr);
        return env;
    }
    // Filled in by SetUp and passed to SignRequest.
    SecretKey key_;
};

// For each framing a fresh envelope is signed with a fresh nonce and turned into what the camera
// receives. update_auth_Check must then return 0.
TEST_F(RequestSignTest, TheCameraAcceptsWhatTidectlSignsFramedAndOverHttp) {
    for (Framing framing : {Framing::kFramed, Framing::kHttp}) {
        JsonPtr env = Start();
        std::string error;
        ASSERT_TRUE(SignRequest(env.get(), key_, "CORESN0001", Nonce(), "192.0.2.10:10008", &error)) << error;
        UpdateConn conn{};
        CommonJson *request = nullptr;
        CommonHttpMsg msg;
        Common_Http_Init(&msg);
        if (framing == Framing::kFramed) {
            // Framed: the camera parses the payload text exactly as it would come off the wire.
            request = Common_Json_Parse(FramedPayload(env.get()).c_str(), nullptr, nullptr);
        } else {
            // The Host header comes from the connection, as HttpRequest writes it.
            Common_Json_Delete(Common_Json_DetachItem(env.get(), -1, "Header/Host"));
            // HTTP: the request text is parsed back by the camera's HTTP parser and turned into
            // JSON. The connection is marked HTTP and given the raw body, so the check sees what a
            // real connection would give it.
            const std::string text = HttpRequest(env.get(), "192.0.2.10:10008");
            ASSERT_GE(Common_Http_Parse(text.data(), static_cast<int>(text.size()), &msg), 0);
            ASSERT_EQ(Common_Http_Http2Json(&msg, &request), 0);
            conn.bHttp = 1;
            conn.pRequestBody = msg.pBody;
            conn.nRequestBodyLen = msg.nBodyLen;
        }
        CommonJson *reply = nullptr;
        EXPECT_EQ(update_auth_Check(&conn, request, &reply, nullptr), 0)
            << (reply ? PrintJson(reply) : std::string()) << " framing " << static_cast<int>(framing);
        Common_Json_Delete(reply);
        Common_Json_Delete(request);
        Common_Http_Free(&msg);
    }
}

// A stale nonce costs one refusal, whose nonce signs the second try; a
// refusal for the key itself is not tried again.
TEST_F(RequestSignTest, SendChangeRetriesOnlyForTheNonce) {
    // No key option, and the environment names a file that does not exist, so no key can be
    // loaded.
    SetKeyOption(std::nullopt);
    ::setenv(kKeyEnvironment, "/nonexistent/admin.key", 1);
    std::string error;
    SignState state;
    state.required = true;
    state.serial = "CORESN0001";
    state.host = "192.0.2.10:10008";
    // The camera never issued this nonce, so the first signed send is refused.
    state.nonce = std::string(32, 'f');
    JsonPtr env = Start();
    int sends = 0;
    auto camera = [&](CommonJson *e) -> std::optional<Reply> {
        ++sends;
        CommonJson *request = Common_Json_Parse(FramedPayload(e).c_str(), nullptr, nullptr);
        CommonJson *out = nullptr;
        int code = update_auth_Check(nullptr, request, &out, nullptr);
        if (code == 0) out = Common_Json_Parse(R"({"Header":{"Code":0},"Data":{"Nonce":"next"}})", nullptr, nullptr);
        Common_Json_Delete(request);
        Reply reply;
        reply.body = JsonPtr(out);
        return reply;
    };
    // Without a usable key nothing is sent.
    EXPECT_FALSE(SendChange(env.get(), &state, camera, &error));
    EXPECT_EQ(sends, 0);
    EXPECT_NE(error.find("requires signed requests"), std::string::npos) << error;

    // The admin.key file holds the tag followed by 64 hex characters. It is given mode 0600 before
    // it is named as the key option.
    sim_.Write("admin.key", std::string(kSecretKeyTag) + "03" + std::string(62, '0') + "\n");
    ASSERT_EQ(::chmod((sim_.Path() + "/admin.key").c_str(), 0600), 0);
    SetKeyOption(sim_.Path() + "/admin.key");
    // Trace: send 1 carries the unknown nonce and is refused. Send 2 is signed with the refusal's
    // nonce and accepted. The state then keeps the reply's nonce, "next".
    std::optional<Reply> reply = SendChange(env.get(), &state, camera, &error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(reply->Code(), 0);
    EXPECT_EQ(sends, 2);
    EXPECT_EQ(state.nonce, "next");
    ::unsetenv(kKeyEnvironment);
}

}  // namespace
