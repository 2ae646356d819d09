/*
 * Decides whether a request may change the camera. update_auth_Check loads the admin keys, runs
 * Verify when they load, charges the sender's budget for failures that cost a digest or signature
 * check, and builds a refusal reply. Verify reads the signature fields from Header members, first
 * checking what costs nothing: fields present, algorithm, serial tag, nonce state, key id, digest
 * and signature syntax, and Host. Only then does it consult the budget, hash the body and verify
 * the Ed25519 signature over the base that Common_HttpSig_Base builds. The nonce is used up only
 * once the signature verifies.
 */
#include "api/signed_request.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "api/device_match.h"
#include "api/json_util.h"
#include "api/request_budget.h"
#include "api/request_nonce.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/sha512.h"
#include "http/signature_fields.h"
#include "json/json.h"
#include "transport/server.h"
#include "upgrade/ed25519_verify.h"
#include "upgrade/sign_keys.h"

namespace {

constexpr int kTypeMask = 0xFF;
constexpr const char *kAlgorithm = "ed25519";
constexpr int kAcceptMax = 256;
// update_auth_Check compares reasons by pointer, so these two must be returned as these constants
// and not as equal literals.
constexpr const char *kForeign = "signed for another camera";
constexpr const char *kThrottled = "too many bad signatures; try again later";

// Deleter that hands a block to TIDE_FREE; it releases the printed Data text and the signature
// base.
struct BlockFree {
    void operator()(void *block) const { TIDE_FREE(block); }
};

// A member of "Header" by its name in any letter case, as HTTP names go.
const char *HeaderText(CommonJson *request, const char *name) {
    CommonJson *header = Common_Json_GetItem(request, -1, "Header");
    // Only String members count, so a same-named member of another type is passed over and the
    // search goes on.
    for (CommonJson *m = header ? Common_Json_GetFirstChild(header) : nullptr; m; m = Common_Json_GetNext(m))
        if ((m->type & kTypeMask) == COMMON_JSON_STRING && Common_StriCmp(m->name, name) == 0) return m->value;
    return nullptr;
}

bool Equals(CommonHttpSigText text, const char *literal) {
    // Field texts carry a length and no terminator, so the lengths are compared before any bytes.
    return text.len == static_cast<int>(std::strlen(literal)) && std::memcmp(text.text, literal, text.len) == 0;
}

// The body the digest covers: HTTP's as received, else "Data" unformatted.
void BodyDigest(const UpdateConn *conn, CommonJson *request, unsigned char digest[COMMON_SHA512_DIGEST_LEN]) {
    if (conn && conn->bHttp) {
        // Over HTTP the raw body bytes are hashed. A missing body or a non-positive length hashes
        // as empty input.
        Common_Sha512_Simply(conn->pRequestBody ? conn->pRequestBody : "",
                             conn->nRequestBodyLen > 0 ? static_cast<size_t>(conn->nRequestBodyLen) : 0, digest);
        return;
    }
    CommonJson *data = Common_Json_GetItem(request, -1, "Data");
    int len = 0;
    std::unique_ptr<char, BlockFree> text(data ? Common_Json_PrintUnformatted(data, &len) : nullptr);
    // A request without Data, or one whose printing fails, hashes the empty input.
    Common_Sha512_Simply(text ? text.get() : "", text ? static_cast<size_t>(len) : 0, digest);
}

const unsigned char *FindKey(const UpdateSignKeys &keys, CommonHttpSigText keyid) {
    for (int i = 0; i < keys.count; ++i) {
        char id[2 * UPDATE_SIGN_KEY_ID_SIZE + 1];
        updateSign_KeyIdText(keys.ids[i], id);
        // Key ids are compared as 2*UPDATE_SIGN_KEY_ID_SIZE hex characters, ignoring letter case.
        // A keyid of any other length matches no key.
        if (keyid.len == 2 * UPDATE_SIGN_KEY_ID_SIZE && Common_StrniCmp(keyid.text, id, keyid.len) == 0)
            return keys.keys[i];
    }
    return nullptr;
}

bool SignedForThisCamera(CommonHttpSigText tag) {
    char serial[UPDATE_AUTH_SERIAL_MAX + 1];
    // A tag longer than UPDATE_AUTH_SERIAL_MAX is refused before the copy, so serial always has
    // room for its terminator.
    if (tag.len > UPDATE_AUTH_SERIAL_MAX) return false;
    std::memcpy(serial, tag.text, static_cast<size_t>(tag.len));
    serial[tag.len] = 0;
    return update_SerialMatches(serial);
}

// What a refused request cost: refused on its face, or after the work
// (digest, signature) that the sender's budget pays for.
struct Outcome {
    const char *reason = nullptr;  // null: signed as it must be
    bool charged = false;
};

// Checks in order of cost: whatever a stranger can send for free is
// refused before the body is hashed or the signature checked.
Outcome Verify(const UpdateConn *conn, CommonJson *request, const UpdateSignKeys &keys, int64_t nowMs) {
    const char *input = HeaderText(request, "Signature-Input");
    const char *signatureField = HeaderText(request, "Signature");
    if (!input || !signatureField) return {"signed request required"};
    CommonHttpSigInput sig;
    if (Common_HttpSig_ParseInput(input, &sig) != 0) return {"malformed Signature-Input"};
    if (!sig.hasCreated || !sig.keyid.len || !sig.nonce.len || !sig.tag.len)
        return {"Signature-Input lacks created, keyid, nonce or tag"};
    // alg may be absent. When present, it must equal "ed25519" exactly.
    if (sig.alg.text && !Equals(sig.alg, kAlgorithm)) return {"algorithm is not ed25519"};
    if (!SignedForThisCamera(sig.tag)) return {kForeign};
    // This only reads the nonce state. The nonce stays live until the signature verifies, so a
    // malformed attempt does not burn it.
    switch (update_nonce_State(sig.nonce.text, sig.nonce.len, nowMs)) {
        case UPDATE_NONCE_LIVE: break;
        case UPDATE_NONCE_USED: return {"nonce already used"};
        case UPDATE_NONCE_EXPIRED: return {"nonce expired"};
        case UPDATE_NONCE_UNKNOWN: return {"unknown nonce"};
    }
    const unsigned char *key = FindKey(keys, sig.keyid);
    if (!key) return {"unknown key"};
    const char *digestField = HeaderText(request, "Content-Digest");
    unsigned char claimed[COMMON_HTTPSIG_DIGEST_SIZE];
    if (!digestField || Common_HttpSig_Digest(digestField, claimed) != 0) return {"sha-512 Content-Digest required"};
    unsigned char signature[COMMON_HTTPSIG_SIGNATURE_SIZE];
    if (Common_HttpSig_Signature(signatureField, sig.label, signature) != 0) return {"malformed Signature"};
    const char *method = update_json_Text(request, "Header/Method");
    const char *uri = update_json_Text(request, "Header/Uri");
    const char *host = HeaderText(request, "Host");
    if (!method || !uri || !host) return {"Host required"};

    // From here on the work costs: a sender past its budget gets none.
    const uint32_t source = conn ? conn->nPeerAddr : 0;
    // Without a connection every request is charged to source 0, and all such requests share one
    // account.
    if (!update_authBudget_Allows(source, nowMs)) return {kThrottled};
    unsigned char actual[COMMON_SHA512_DIGEST_LEN];
    BodyDigest(conn, request, actual);
    // The mismatch is charged because the body has already been hashed.
    if (std::memcmp(claimed, actual, sizeof actual) != 0) return {"body does not match Content-Digest", true};
    std::unique_ptr<char, BlockFree> base(static_cast<char *>(TIDE_MALLOC(UPDATE_AUTH_BASE_MAX)));
    if (!base) return {"out of memory"};
    // The target URI as an HTTP client names it, in the upper half; the
    // base goes below it.
    const int uriAt = UPDATE_AUTH_BASE_MAX / 2;
    // With UPDATE_AUTH_BASE_MAX at 2048, the URI gets bytes 1024 to 2047, at most 1023 characters
    // plus the terminator. The base is built into bytes 0 to 1023 of the same block, so the two
    // never overlap.
    const int n = std::snprintf(base.get() + uriAt, UPDATE_AUTH_BASE_MAX - uriAt, "http://%s%s", host, uri);
    if (n < 0 || n >= UPDATE_AUTH_BASE_MAX - uriAt) return {"request too long to sign"};
    const int len = Common_HttpSig_Base(sig, method, base.get() + uriAt, digestField, base.get(), uriAt);
    // A negative result means the base could not be built within its 1024-byte half.
    if (len < 0) return {"request too long to sign"};
    if (!Ed25519_Verify(signature, reinterpret_cast<const unsigned char *>(base.get()), static_cast<size_t>(len), key))
        return {"signature does not verify", true};
    // Use checks again under the nonce lock. Of two requests racing with one nonce, only the first
    // to get here passes, and the other is refused uncharged.
    if (!update_nonce_Use(sig.nonce.text, sig.nonce.len, nowMs)) return {"nonce already used"};
    return {};
}

// The refusal: what failed, which camera says so, and (withNonce) what a
// client needs to sign its next try.
CommonJson *Refusal(int code, const char *reason, int64_t nowMs, bool withNonce) {
    CommonJson *reply = update_json_NewReply(code, false, true);
    if (!reply) return nullptr;
    update_json_SetText(reply, "/Header/Describe", reason);
    update_SetDeviceSerial(reply, "/Data/SerialNumber");
    char nonce[UPDATE_NONCE_TEXT_SIZE];
    // Without withNonce, or when no random bytes can be read, the refusal goes out with no nonce
    // and no Accept-Signature.
    if (!withNonce || update_nonce_Issue(nowMs, nonce) != 0) return reply;
    update_json_SetText(reply, "/Data/Nonce", nonce);
    char accept[kAcceptMax];
    // The advertised components match what Verify checks, and the nonce is the one just stored.
    // With its 32-character nonce the line stays well under kAcceptMax.
    std::snprintf(accept, sizeof accept, "sig1=(\"@method\" \"@target-uri\" \"content-digest\");nonce=\"%s\";alg=\"%s\"",
                  nonce, kAlgorithm);
    update_json_SetText(reply, "/Header/Accept-Signature", accept);
    return reply;
}

}  // namespace

int update_auth_Check(const UpdateConn *conn, CommonJson *request, CommonJson **reply, bool *verified) {
    // Cleared first, so every return except a verified signature leaves it false, including the
    // no-keys case.
    if (verified) *verified = false;
    UpdateSignKeys keys;
    const UpdateSignKeysResult loaded = updateSign_LoadAdminKeys(&keys);
    if (loaded == UPDATE_SIGN_KEYS_NONE) return 0;
    const int64_t now = Common_GetSystemCount64();
    const Outcome outcome =
        loaded == UPDATE_SIGN_KEYS_OK ? Verify(conn, request, keys, now) : Outcome{"admin keys unreadable: changes refused"};
    if (!outcome.reason) {
        if (verified) *verified = true;
        return 0;
    }
    const uint32_t source = conn ? conn->nPeerAddr : 0;
    // Only digest and signature failures are charged. A throttled refusal adds nothing, so the
    // sender regains budget once its window ends.
    if (outcome.charged) update_authBudget_Fail(source, now);
    // kThrottled is recognised by pointer identity, not by text.
    const int code = outcome.reason == kThrottled ? UPDATE_AUTH_THROTTLED_CODE : UPDATE_AUTH_REFUSED_CODE;
    // A request signed for another camera reaches every camera of a
    // broadcast: no log line, and no nonce, which only that camera's
    // would do. A throttled sender is not logged either: it was already.
    if (outcome.reason != kForeign && code != UPDATE_AUTH_THROTTLED_CODE) {
        // source is in network byte order, so its bytes read from memory in order give the dotted
        // address.
        const auto *b = reinterpret_cast<const unsigned char *>(&source);
        const char *method = update_json_Text(request, "Header/Method");
        const char *uri = update_json_Text(request, "Header/Uri");
        LOG_WARN("%s %s from %d.%d.%d.%d refused: %s\n", method ? method : "-", uri ? uri : "-", b[0], b[1], b[2],
                 b[3], outcome.reason);
    }
    // reply may be null. A Refusal that cannot be built leaves *reply null, and the code is still
    // returned.
    if (reply) *reply = Refusal(code, outcome.reason, now, outcome.reason != kForeign && code != UPDATE_AUTH_THROTTLED_CODE);
    return code;
}

void update_auth_NextNonce(CommonJson *reply) {
    char nonce[UPDATE_NONCE_TEXT_SIZE];
    if (!reply || update_nonce_Issue(Common_GetSystemCount64(), nonce) != 0) return;
    // Data is created only when missing, so members already in it are kept.
    if (!Common_Json_GetItem(reply, -1, "Data")) Common_Json_SetAttrValue(reply, -1, "/Data", COMMON_JSON_OBJECT, nullptr, 0, 0);
    update_json_SetText(reply, "/Data/Nonce", nonce);
}

void update_auth_Advertise(CommonJson *reply) {
    UpdateSignKeys keys;
    // Any load result other than NONE advertises ed25519, unreadable keys included.
    if (!reply || updateSign_LoadAdminKeys(&keys) == UPDATE_SIGN_KEYS_NONE) return;
    update_json_SetText(reply, "/Data/RequestAuth", kAlgorithm);
    char nonce[UPDATE_NONCE_TEXT_SIZE];
    // When no nonce can be issued, RequestAuth is still set and Data/Nonce is left out.
    if (update_nonce_Issue(Common_GetSystemCount64(), nonce) == 0) update_json_SetText(reply, "/Data/Nonce", nonce);
}
