/*
 * Reads a shorter life from nonce_life_ms under $TIDE_SIM_ROOT (or /sim when it is unset or
 * empty), and returns it only when it is positive and below lifeMs; every failure keeps lifeMs.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/nonce_life.h"

// A positive number of milliseconds below the agent's life, or nothing.
int64_t Platform_NonceLifeMs(int64_t lifeMs) {
    const char *root = std::getenv("TIDE_SIM_ROOT");
    char path[512];
    const int n = std::snprintf(path, sizeof path, "%s/nonce_life_ms", (root && *root) ? root : "/sim");
    if (n < 0 || n >= static_cast<int>(sizeof path)) return lifeMs;
    FILE *f = std::fopen(path, "re");
    if (!f) return lifeMs;
    long long shorter = 0;
    const bool got = std::fscanf(f, "%lld", &shorter) == 1;
    std::fclose(f);
    return got && shorter > 0 && shorter < lifeMs ? shorter : lifeMs;
}
