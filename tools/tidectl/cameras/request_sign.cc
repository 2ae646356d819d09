/*
 * Finds and caches the admin key, signs change envelopes and runs the nonce exchange. RequestKey
 * searches and loads the key once per SetKeyOption, keeping either the key or its error in
 * file-scope state. SignRequest adds the signature headers. SendChange calls it on a fresh copy of
 * the envelope for each attempt and carries the camera's latest nonce between calls in SignState.
 */
#include "tidectl/cameras/request_sign.h"

#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "common/base64.h"
#include "common/memory.h"
#include "common/sha512.h"
#include "http/signature_fields.h"

namespace tidectl {

namespace {

// gKeyTried makes the search run once; a failure stays in gKeyError and is returned again without
// retrying until SetKeyOption resets it.
std::optional<std::string> gKeyOption;
std::unique_ptr<SecretKey> gKey;
std::string gKeyError;
bool gKeyTried = false;

// XDG_CONFIG_HOME comes first, then HOME; it returns an empty path when neither is set.
std::string DefaultKeyPath() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/tidectl/" + kDefaultKeyFile;
    const char *home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.config/tidectl/" + kDefaultKeyFile : std::string();
}

std::string Base64(const unsigned char *data, int len) {
    char *text = Common_Base64_Encode(data, len, nullptr);
    std::string out = text ? text : "";
    Common_Free(text, __func__, __LINE__);
    return out;
}

// The body as the camera sees it: "Data" of the envelope it parses,
// printed unformatted.
std::string CameraBody(CommonJson *env) {
    // The envelope is printed and parsed again, so the digest covers the body the camera will
    // rebuild, whatever the formatting of env. A failed parse or a missing "Data" gives an empty
    // body.
    JsonPtr parsed = ParseJson(PrintJson(env), nullptr);
    CommonJson *data = parsed ? NodeAt(parsed.get(), "Data") : nullptr;
    return data ? PrintJson(data) : std::string();
}

// Refusal reasons that concern only the nonce; any other reason ends SendChange's retries.
const char *kNonceReasons[] = {"signed request required", "unknown nonce", "nonce expired", "nonce already used"};

}  // namespace

void SetKeyOption(const std::optional<std::string> &path) {
    gKeyOption = path;
    gKeyTried = false;
    gKey.reset();
}

const SecretKey *RequestKey(std::string *error) {
    if (!gKeyTried) {
        gKeyTried = true;
        std::string path;
        // Order: --key, then the environment variable, then the default file only if it exists. A
        // path from --key or the environment is used even when missing, and its load error is
        // reported.
        if (gKeyOption) path = *gKeyOption;
        else if (const char *env = std::getenv(kKeyEnvironment); env && *env) path = env;
        else if (std::string fallback = DefaultKeyPath(); !fallback.empty() && access(fallback.c_str(), F_OK) == 0)
            path = fallback;
        if (path.empty()) {
            gKeyError = "no admin key: give --key FILE, set " + std::string(kKeyEnvironment) + ", or put it in " +
                        (DefaultKeyPath().empty() ? std::string("~/.config/tidectl/admin.key") : DefaultKeyPath());
        } else {
            auto key = std::make_unique<SecretKey>();
            // gKey is set only on success; otherwise the loader's message is kept in gKeyError.
            if (SignKey_LoadSecret(path, key.get(), &gKeyError)) gKey = std::move(key);
        }
    }
    if (!gKey) *error = gKeyError;
    return gKey.get();
}

bool SignRequest(CommonJson *env, const SecretKey &key, const std::string &serial, const std::string &nonce,
                 const std::string &host, std::string *error) {
    std::string method = TextAt(env, "Header/Method").value_or("");
    const std::string uri = TextAt(env, "Header/Uri").value_or("");
    // Written back in capitals so the signed method and the sent one agree: "get" becomes "GET".
    for (char &c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetText(env, "Header/Method", method);
    SetText(env, "Header/Host", host);

    const std::string body = CameraBody(env);
    unsigned char digest[COMMON_SHA512_DIGEST_LEN];
    Common_Sha512_Simply(body.data(), body.size(), digest);
    const std::string contentDigest = "sha-512=:" + Base64(digest, sizeof digest) + ":";

    unsigned char id[UPDATE_SIGN_KEY_ID_SIZE];
    updateSign_KeyId(key.publicKey, id);
    // created is the current Unix time in seconds. Serial and nonce are inserted as they stand,
    // and parsing the text back checks that they fit its syntax.
    const std::string input = "sig1=(\"@method\" \"@target-uri\" \"content-digest\");created=" +
                              std::to_string(static_cast<long long>(std::time(nullptr))) + ";keyid=\"" +
                              KeyIdText(id) + "\";nonce=\"" + nonce + "\";alg=\"ed25519\";tag=\"" + serial + "\"";
    CommonHttpSigInput parsed;
    if (Common_HttpSig_ParseInput(input.c_str(), &parsed) != 0) {
        *error = "the camera's serial number or nonce cannot be signed: " + input;
        return false;
    }
    const std::string target = "http://" + host + uri;
    // A negative length from Common_HttpSig_Base means the signature base did not fit this buffer.
    std::string base(COMMON_HTTPSIG_MAX_FIELD * 2, '\0');
    const int len = Common_HttpSig_Base(parsed, method.c_str(), target.c_str(), contentDigest.c_str(), base.data(),
                                        static_cast<int>(base.size()));
    if (len < 0) {
        *error = "the request is too long to sign";
        return false;
    }
    unsigned char signature[crypto_sign_BYTES];
    // Only len bytes of the base are signed, not the whole buffer.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(base.data()),
                         static_cast<unsigned long long>(len), key.secret);
    SetText(env, "Header/Content-Digest", contentDigest);
    SetText(env, "Header/Signature-Input", input);
    SetText(env, "Header/Signature", "sig1=:" + Base64(signature, sizeof signature) + ":");
    return true;
}

SignState SignStateOf(CommonJson *record, const std::string &serial, const std::string &address) {
    SignState state;
    state.required = TextAt(record, "RequestAuth").has_value();
    state.nonce = TextAt(record, "Nonce").value_or("");
    state.serial = serial;
    // This "address:port" is signed as Host and also forms the target URI.
    state.host = address + ":" + std::to_string(kAgentPort);
    return state;
}

std::optional<Reply> SendChange(CommonJson *env, SignState *state,
                                const std::function<std::optional<Reply>(CommonJson *)> &send, std::string *error) {
    // With no state, or no signing required, the envelope is sent as given, without a copy.
    if (!state || !state->required) return send(env);
    const SecretKey *key = RequestKey(error);
    if (!key) {
        *error = "camera " + state->serial + " requires signed requests; " + *error;
        return std::nullopt;
    }
    std::optional<Reply> reply;
    for (int attempt = 0; attempt < kSignAttempts; ++attempt) {
        // Each attempt signs a fresh copy, so the caller's envelope stays unsigned and a retry
        // never carries an earlier attempt's headers.
        JsonPtr copy(Common_Json_Duplicate(env, 1));
        if (!copy) {
            *error = "out of memory";
            return std::nullopt;
        }
        // Without a nonce the request goes unsigned, and its refusal
        // brings one.
        if (!state->nonce.empty() && !SignRequest(copy.get(), *key, state->serial, state->nonce, state->host, error))
            return std::nullopt;
        // Cleared before sending so a nonce is used once; if send fails, no nonce is left.
        state->nonce.clear();
        reply = send(copy.get());
        if (!reply) return reply;
        // Any reply's "Nonce" replaces the state, leaving it empty when the reply has none.
        state->nonce = TextAt(reply->Data(), "Nonce").value_or("");
        if (!IsAuthRefusal(*reply) || state->nonce.empty()) return reply;
        const std::string reason = TextAt(reply->body.get(), "Header/Describe").value_or("");
        bool nonceOnly = false;
        for (const char *r : kNonceReasons) nonceOnly = nonceOnly || reason == r;
        // Trace: the first attempt goes unsigned (no nonce known) and is refused with "signed
        // request required" and a nonce; the second attempt is signed with it. If that is refused
        // too, the loop ends after kSignAttempts and returns the refusal.
        if (!nonceOnly) return reply;
    }
    return reply;
}

bool IsAuthRefusal(const Reply &reply) {
    const int code = reply.Code().value_or(0);
    // Both refusal and throttling count, so both get AuthAdvice.
    return code == kAuthRefusedCode || code == kAuthThrottledCode;
}

std::string AuthAdvice(const Reply &reply) {
    // The reason is "Header/Describe", else the reply's reason, else "refused".
    const std::string reason =
        TextAt(reply.body.get(), "Header/Describe").value_or(reply.reason.empty() ? "refused" : reply.reason);
    if (reply.Code().value_or(0) == kAuthThrottledCode)
        return reason + " (wait 10 s: the camera refuses a sender after repeated bad signatures)";
    std::string error;
    // This may be the first use of the key, triggering its search and load.
    if (!RequestKey(&error))
        return reason + "; this camera takes changes signed by an admin key only: " + error;
    return reason + "; check that --key names a key whose .pub is in the camera's AdminKeys";
}

}  // namespace tidectl
