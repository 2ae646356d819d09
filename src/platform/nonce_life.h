// Platform seam: how long a request nonce stays good. The camera keeps the
// agent's own life; the simulated camera may shorten it (never lengthen
// it) from the file "nonce_life_ms" in its directory ($TIDE_SIM_ROOT), so
// that its tests see nonces expire without waiting half a minute.
#pragma once

#include <cstdint>

// The life in milliseconds, given the agent's own.
int64_t Platform_NonceLifeMs(int64_t lifeMs);
