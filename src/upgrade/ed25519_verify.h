// Ed25519 signature verification (RFC 8032), and nothing else: no secret
// key ever enters the camera, so the code runs in variable time.
//
// It accepts exactly the signatures libsodium's detached verification
// accepts: S must be below the group order L, A must be a canonical
// encoding (y < p) of a point on the curve, neither A nor R may be a
// point of small order, and the encoding of [S]B - [k]A must equal R
// byte for byte (no cofactor in the equation).
#pragma once

#include <cstddef>

inline constexpr int ED25519_PUBLIC_KEY_SIZE = 32;
inline constexpr int ED25519_SIGNATURE_SIZE = 64;

bool Ed25519_Verify(const unsigned char signature[ED25519_SIGNATURE_SIZE], const unsigned char *message,
                    size_t length, const unsigned char publicKey[ED25519_PUBLIC_KEY_SIZE]);
