// What a signature costs a change: POST "/Update/Restore" (a change whose
// own work is next to nothing) parsed from its framed text and dispatched,
// signed on a camera with admin keys against unsigned on one without.
// Signing and nonces are made outside the timing; the time counted is the
// camera's: parsing, the key read, the checks, the Ed25519 verification
// and the reply with the next nonce. Prints
//   "signed request vs plain: <ratio>x (signed <us> us, plain <us> us per request)"
// the ratio being plain's time over signed's (higher is better), in the
// thread's CPU time.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/dispatcher.h"
#include "api/request_nonce.h"
#include "common/base64.h"
#include "common/clock.h"
#include "common/memory.h"
#include "common/sha512.h"
#include "http/signature_fields.h"
#include "identity/version.h"
#include "json/json.h"
#include "upgrade/sign_keys.h"

namespace {

constexpr int kBatch = 30;  // within the camera's nonce table
constexpr int kBatches = 20;
constexpr const char *kSerial = "BENCH00001";

double CpuNow() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string Base64(const unsigned char *data, int len) {
    char *text = Common_Base64_Encode(data, len, nullptr);
    std::string out = text;
    Common_Free(text, __func__, __LINE__);
    return out;
}

std::string Signed(const unsigned char *sk, const std::string &keyid, const std::string &nonce) {
    const std::string body = "{}";
    unsigned char digest[64];
    Common_Sha512_Simply(body.data(), body.size(), digest);
    const std::string contentDigest = "sha-512=:" + Base64(digest, 64) + ":";
    const std::string input = "sig1=(\"@method\" \"@target-uri\" \"content-digest\");created=1700000000;keyid=\"" +
                              keyid + "\";nonce=\"" + nonce + "\";alg=\"ed25519\";tag=\"" + kSerial + "\"";
    CommonHttpSigInput parsed;
    Common_HttpSig_ParseInput(input.c_str(), &parsed);
    char base[2048];
    const int len = Common_HttpSig_Base(parsed, "POST", "http://192.0.2.10:10008/Update/Restore",
                                        contentDigest.c_str(), base, sizeof base);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<unsigned char *>(base), static_cast<unsigned long long>(len), sk);
    return R"({"Header":{"Uri":"/Update/Restore","Method":"POST","Host":"192.0.2.10:10008","Content-Digest":")" +
           contentDigest + R"(","Signature-Input":")" + [&] {
               std::string escaped;
               for (char c : input) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
               return escaped;
           }() + R"(","Signature":"sig1=:)" + Base64(sig, 64) + R"(:"},"Data":{}})";
}

// CPU seconds to answer every text once; the replies must all be code 0.
double Answer(const std::vector<std::string> &texts, bool *ok) {
    const double start = CpuNow();
    for (const std::string &text : texts) {
        CommonJson *request = Common_Json_Parse(text.c_str(), nullptr, nullptr);
        CommonJson *reply = nullptr;
        updateStartProc(nullptr, nullptr, request, &reply, nullptr);
        int code = -1;
        Common_Json_GetAttrValue(reply, -1, "Header/Code", nullptr, nullptr, &code, nullptr);
        *ok = *ok && code == 0;
        Common_Json_Delete(reply);
        Common_Json_Delete(request);
    }
    return CpuNow() - start;
}

}  // namespace

int main() {
    if (sodium_init() < 0) return 1;
    char dirTemplate[] = "/tmp/signed-bench-XXXXXX";
    const std::string root = mkdtemp(dirTemplate);
    ::setenv("TIDE_SIM_ROOT", root.c_str(), 1);
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    std::string hex;
    for (unsigned char b : pk) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    unsigned char id[UPDATE_SIGN_KEY_ID_SIZE];
    char keyid[2 * UPDATE_SIGN_KEY_ID_SIZE + 1];
    updateSign_KeyId(pk, id);
    updateSign_KeyIdText(id, keyid);
    const std::string factory = root + "/factory.ini";
    std::ofstream(factory) << "SerialNumber=" << kSerial << "\n";
    update_version_Init(update_version_GetHandle());

    bool ok = true;
    double plain = 0, signedTime = 0;
    const std::vector<std::string> unsigned_(kBatch, R"({"Header":{"Uri":"/Update/Restore","Method":"POST"},"Data":{}})");
    for (int b = 0; b < kBatches; ++b) {
        std::ofstream(factory) << "SerialNumber=" << kSerial << "\n";
        plain += Answer(unsigned_, &ok);
        std::ofstream(factory) << "SerialNumber=" << kSerial << "\nAdminKeys=" << hex << "\n";
        std::vector<std::string> texts;
        update_nonce_Reset();
        for (int i = 0; i < kBatch; ++i) {
            char nonce[UPDATE_NONCE_TEXT_SIZE];
            update_nonce_Issue(Common_GetSystemCount64(), nonce);
            texts.push_back(Signed(sk, keyid, nonce));
        }
        signedTime += Answer(texts, &ok);
    }
    std::filesystem::remove_all(root);
    if (!ok) {
        std::printf("signed request vs plain: failed (a request was refused)\n");
        return 1;
    }
    const double n = kBatch * kBatches;
    std::printf("signed request vs plain: %.3fx (signed %.0f us, plain %.0f us per request)\n", plain / signedTime,
                signedTime / n * 1e6, plain / n * 1e6);
    return 0;
}
