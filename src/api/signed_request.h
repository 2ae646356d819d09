// Signed requests: on a camera whose factory data lists admin keys
// ("AdminKeys"), every request that changes something must carry an
// Ed25519 signature by one of them (HTTP Message Signatures, RFC 9421),
// over the method, the target URI, the body's "Content-Digest" (RFC 9530,
// sha-512), the camera's serial number (the signature's "tag") and a
// nonce the camera issued. Over HTTP the fields are the request's
// headers; framed and over UDP they are the same-named members of
// "Header", which is what the HTTP mapping makes of them, so both reach
// one check. Without admin keys nothing is asked; factory data that
// cannot be read refuses every change.
#pragma once

struct CommonJson;
struct UpdateConn;

inline constexpr int UPDATE_AUTH_REFUSED_CODE = 401;    // HTTP 401
inline constexpr int UPDATE_AUTH_THROTTLED_CODE = 429;  // HTTP 429
// Longest signature base checked; a camera's request needs a third.
inline constexpr int UPDATE_AUTH_BASE_MAX = 2048;
// Longest serial number a signature can name.
inline constexpr int UPDATE_AUTH_SERIAL_MAX = 64;

// 0 when the request may change the camera: no admin keys, or a good
// signature (*verified then set; its nonce is used up). Otherwise the
// refusal's code, UPDATE_AUTH_REFUSED_CODE or UPDATE_AUTH_THROTTLED_CODE,
// with the refusal in *reply when it could be built: the reason in
// "Header/Describe", the camera's "Data/SerialNumber" and, unless the
// request was signed for another camera or throttled, a fresh nonce in
// "Data/Nonce" and "Header/Accept-Signature". conn gives the sender and,
// for HTTP, the body as received; framed, the body is "Data" printed
// unformatted.
int update_auth_Check(const UpdateConn *conn, CommonJson *request, CommonJson **reply, bool *verified);

// Adds a fresh "Data/Nonce" to the reply of a signed change, so that a
// tool's next change (Start after PrepareUpdate, when discovery no longer
// answers) has one.
void update_auth_NextNonce(CommonJson *reply);

// On a camera with admin keys, adds "Data/RequestAuth" ("ed25519": changes
// must be signed) and a fresh "Data/Nonce" to a discovery reply.
void update_auth_Advertise(CommonJson *reply);
