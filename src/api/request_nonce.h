// The nonces a camera with admin keys issues for signed requests: each
// good for one request, for UPDATE_NONCE_LIFE_MS after it was issued (the
// simulated camera may shorten it: platform/nonce_life.h). The
// set is a fixed table, so that strangers asking for nonces cost no
// memory: a new nonce takes the place of a used or expired one, or else
// of the oldest.
#pragma once

#include <cstdint>

inline constexpr int UPDATE_NONCE_SLOTS = 32;
inline constexpr int64_t UPDATE_NONCE_LIFE_MS = 30 * 1000;
inline constexpr int UPDATE_NONCE_BYTES = 16;                        // random bytes
inline constexpr int UPDATE_NONCE_TEXT_SIZE = 2 * UPDATE_NONCE_BYTES + 1;  // hexadecimal, terminated

enum UpdateNonceState {
    UPDATE_NONCE_LIVE,
    UPDATE_NONCE_UNKNOWN,  // never issued here, or pushed out since
    UPDATE_NONCE_USED,
    UPDATE_NONCE_EXPIRED,
};

// A new nonce into text, issued at nowMs (monotonic). 0, or -1 without
// random bytes.
int update_nonce_Issue(int64_t nowMs, char text[UPDATE_NONCE_TEXT_SIZE]);
// The state of a nonce (len bytes, not terminated) at nowMs.
UpdateNonceState update_nonce_State(const char *nonce, int len, int64_t nowMs);
// Uses a live nonce up: true, or false when it was not live (a request
// that raced another with the same nonce).
bool update_nonce_Use(const char *nonce, int len, int64_t nowMs);
// Forgets every nonce (tests).
void update_nonce_Reset();
