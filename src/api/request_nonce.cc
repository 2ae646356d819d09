/*
 * Issues random hexadecimal nonces and tracks them in a fixed table of slots under one mutex.
 * Issue writes a new nonce into the slot Room picks. State reports whether a presented nonce is
 * live, used or expired, and Use marks a live one used so it cannot pass twice. Every call reads
 * the lifetime from Platform_NonceLifeMs, so all three judge expiry against the same value.
 */
#include "api/request_nonce.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/nonce_life.h"

namespace {

constexpr int kTextLen = UPDATE_NONCE_TEXT_SIZE - 1;

struct Slot {
    char text[kTextLen];  // all zero: free
    int64_t issuedMs;
    bool used;
};

std::mutex gLock;
Slot gSlots[UPDATE_NONCE_SLOTS];

bool RandomBytes(unsigned char *out, int len) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int got = 0;
    // Reads until len bytes have arrived, retrying after EINTR. End of file or any other error
    // leaves got short, and the call fails.
    while (got < len) {
        const ssize_t n = read(fd, out + got, static_cast<size_t>(len - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<int>(n);
    }
    close(fd);
    return got == len;
}

bool Expired(const Slot &slot, int64_t nowMs, int64_t lifeMs) { return nowMs - slot.issuedMs >= lifeMs; }

Slot *Find(const char *nonce, int len) {
    // Only a presented text of exactly 32 characters (16 bytes, two hex digits each) can match.
    if (!nonce || len != kTextLen) return nullptr;
    for (Slot &slot : gSlots)
        if (slot.text[0] && std::memcmp(slot.text, nonce, kTextLen) == 0) return &slot;
    return nullptr;
}

// Where a new nonce goes: a free, used or expired slot, else the oldest.
Slot *Room(int64_t nowMs, int64_t lifeMs) {
    Slot *oldest = &gSlots[0];
    for (Slot &slot : gSlots) {
        // The first reusable slot wins. Failing that, the slot with the earliest issuedMs is
        // overwritten, and its live nonce then reads as unknown.
        if (!slot.text[0] || slot.used || Expired(slot, nowMs, lifeMs)) return &slot;
        if (slot.issuedMs < oldest->issuedMs) oldest = &slot;
    }
    return oldest;
}

}  // namespace

int update_nonce_Issue(int64_t nowMs, char text[UPDATE_NONCE_TEXT_SIZE]) {
    unsigned char random[UPDATE_NONCE_BYTES];
    if (!RandomBytes(random, UPDATE_NONCE_BYTES)) return -1;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < UPDATE_NONCE_BYTES; ++i) {
        // Each byte becomes two characters, high nibble first: the byte 0xA3 gives "a3".
        text[2 * i] = kHex[random[i] >> 4];
        text[2 * i + 1] = kHex[random[i] & 15];
    }
    text[kTextLen] = 0;
    // The lock is taken only after the random read and the encoding, so a slow /dev/urandom does
    // not hold up State or Use.
    const int64_t life = Platform_NonceLifeMs(UPDATE_NONCE_LIFE_MS);
    std::lock_guard<std::mutex> hold(gLock);
    Slot *slot = Room(nowMs, life);
    std::memcpy(slot->text, text, kTextLen);
    slot->issuedMs = nowMs;
    slot->used = false;
    return 0;
}

UpdateNonceState update_nonce_State(const char *nonce, int len, int64_t nowMs) {
    const int64_t life = Platform_NonceLifeMs(UPDATE_NONCE_LIFE_MS);
    std::lock_guard<std::mutex> hold(gLock);
    const Slot *slot = Find(nonce, len);
    if (!slot) return UPDATE_NONCE_UNKNOWN;
    if (slot->used) return UPDATE_NONCE_USED;
    return Expired(*slot, nowMs, life) ? UPDATE_NONCE_EXPIRED : UPDATE_NONCE_LIVE;
}

bool update_nonce_Use(const char *nonce, int len, int64_t nowMs) {
    const int64_t life = Platform_NonceLifeMs(UPDATE_NONCE_LIFE_MS);
    std::lock_guard<std::mutex> hold(gLock);
    Slot *slot = Find(nonce, len);
    if (!slot || slot->used || Expired(*slot, nowMs, life)) return false;
    slot->used = true;
    return true;
}

void update_nonce_Reset() {
    std::lock_guard<std::mutex> hold(gLock);
    std::memset(gSlots, 0, sizeof gSlots);
}
