// Signing the requests that change a camera whose factory data lists
// admin keys: HTTP Message Signatures (RFC 9421) with Ed25519, over the
// method, the target URI and a sha-512 Content-Digest of the body, tagged
// with the camera's serial number and carrying a nonce the camera issued
// (in its discovery reply, in the reply to a signed change, or in a
// refusal). Framed, the fields travel as members of "Header".
//
// The admin key is a private key file of `tidectl keygen` (mode 0600):
// --key FILE, else $TIDECTL_KEY, else "admin.key" in tidectl's
// configuration folder ($XDG_CONFIG_HOME/tidectl, or ~/.config/tidectl)
// when that file exists.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tidectl/cameras/wire.h"
#include "tidectl/json_doc.h"
#include "tidectl/upgrade_file/sign.h"

namespace tidectl {

inline constexpr const char *kKeyEnvironment = "TIDECTL_KEY";
inline constexpr const char *kDefaultKeyFile = "admin.key";
inline constexpr int kAuthRefusedCode = 401;
inline constexpr int kAuthThrottledCode = 429;
// Tries of one change: a stale nonce is replaced by the refusal's once.
inline constexpr int kSignAttempts = 2;

// The option every command that changes cameras takes.
#define TIDECTL_KEY_OPTION \
    {"--key", "FILE", "admin key for cameras that require signed requests (default $TIDECTL_KEY, ~/.config/tidectl/admin.key)"}

// The --key of this run's command line (nullopt: none given); the key is
// looked for again at its next use.
void SetKeyOption(const std::optional<std::string> &path);
// The admin key, loaded on first use; null with *error when none is
// configured or the file cannot be used.
const SecretKey *RequestKey(std::string *error);

// Adds "Host", "Content-Digest", "Signature-Input" and "Signature" to a
// framed request envelope, for the camera of serial and its nonce; the
// method is written in capitals, as HTTP sends it.
bool SignRequest(CommonJson *env, const SecretKey &key, const std::string &serial, const std::string &nonce,
                 const std::string &host, std::string *error);

// What a camera that signs expects, from its discovery record.
struct SignState {
    bool required = false;  // its discovery reply carries "RequestAuth"
    std::string serial;
    std::string host;   // "address:port" the signature names
    std::string nonce;  // the next one to use, empty when none is known
};
SignState SignStateOf(CommonJson *record, const std::string &serial, const std::string &address);

// Sends a change through send, signed when the camera requires it; keeps
// the nonce the camera hands back for the next change, and tries once
// more when the refusal was only for the nonce. nullopt with *error when
// send failed or no key could be had.
std::optional<Reply> SendChange(CommonJson *env, SignState *state,
                                const std::function<std::optional<Reply>(CommonJson *)> &send, std::string *error);

// A refusal for want of a good signature, and what to do about it.
bool IsAuthRefusal(const Reply &reply);
std::string AuthAdvice(const Reply &reply);

}  // namespace tidectl
