/*
 * Returns the agent's own nonce life unchanged on the real camera.
 */
#include "platform/nonce_life.h"

int64_t Platform_NonceLifeMs(int64_t lifeMs) { return lifeMs; }
