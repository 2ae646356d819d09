// How many costly failed checks (a body that does not match its digest, a
// signature that does not verify) a source address may cause: at most
// UPDATE_AUTH_FAIL_BUDGET per UPDATE_AUTH_FAIL_WINDOW_MS. Past it, its
// requests are refused before the body is hashed or any signature
// checked, so that a flood of bad signatures cannot take the CPU from
// discovery; what is refused before that costs next to nothing. Sources are kept
// in a fixed table; addresses beyond it share one account, so that
// forged senders cost no memory and no more checks than one source.
#pragma once

#include <cstdint>

inline constexpr int UPDATE_AUTH_FAIL_BUDGET = 16;
inline constexpr int64_t UPDATE_AUTH_FAIL_WINDOW_MS = 10 * 1000;
inline constexpr int UPDATE_AUTH_SOURCES = 16;

// True while the source (IPv4, network byte order) has budget left.
bool update_authBudget_Allows(uint32_t addr, int64_t nowMs);
// Charges one failed check to the source.
void update_authBudget_Fail(uint32_t addr, int64_t nowMs);
// Forgets every source (tests).
void update_authBudget_Reset();
