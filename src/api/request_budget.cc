/*
 * Counts costly authentication failures per IPv4 source in a fixed table guarded by one mutex.
 * Find returns a source's live account or claims a spent slot. Allows reads the count, and Fail
 * charges one failure, restarting the window once it has run out. A slot is spent when its
 * failures are zero or its window has ended. When no slot is spent, failures land on the extra
 * shared account.
 */
#include "api/request_budget.h"

#include <cstring>
#include <mutex>

namespace {

struct Account {
    uint32_t addr;
    int64_t windowStartMs;
    int failures;  // 0: free, or its window is over
};

std::mutex gLock;
// The last one is the shared account of the sources that found no room.
Account gAccounts[UPDATE_AUTH_SOURCES + 1];

bool WindowOver(const Account &account, int64_t nowMs) {
    return nowMs - account.windowStartMs >= UPDATE_AUTH_FAIL_WINDOW_MS;
}

Account *Find(uint32_t addr, int64_t nowMs, bool make) {
    Account *room = nullptr;
    for (int i = 0; i < UPDATE_AUTH_SOURCES; ++i) {
        Account &account = gAccounts[i];
        // A spent slot may be claimed by any address, while a live one answers only to its own
        // address.
        const bool spent = account.failures == 0 || WindowOver(account, nowMs);
        if (!spent && account.addr == addr) return &account;
        if (spent && !room) room = &account;
    }
    if (!make) return nullptr;
    // The table is full of live accounts, so the shared account takes the charge. Its addr is
    // never written.
    if (!room) return &gAccounts[UPDATE_AUTH_SOURCES];
    *room = {addr, nowMs, 0};
    return room;
}

}  // namespace

bool update_authBudget_Allows(uint32_t addr, int64_t nowMs) {
    std::lock_guard<std::mutex> hold(gLock);
    Account *account = Find(addr, nowMs, false);
    // Past the table: the shared account is checked as everyone's.
    if (!account) {
        bool full = true;
        for (int i = 0; i < UPDATE_AUTH_SOURCES && full; ++i)
            full = gAccounts[i].failures != 0 && !WindowOver(gAccounts[i], nowMs);
        // A source with no live account while some slot is still spent has no failures on record,
        // so it is allowed.
        if (!full) return true;
        account = &gAccounts[UPDATE_AUTH_SOURCES];
    }
    return WindowOver(*account, nowMs) || account->failures < UPDATE_AUTH_FAIL_BUDGET;
}

void update_authBudget_Fail(uint32_t addr, int64_t nowMs) {
    std::lock_guard<std::mutex> hold(gLock);
    Account *account = Find(addr, nowMs, true);
    if (WindowOver(*account, nowMs)) {
        account->windowStartMs = nowMs;
        account->failures = 0;
    }
    ++account->failures;
}

void update_authBudget_Reset() {
    std::lock_guard<std::mutex> hold(gLock);
    std::memset(gAccounts, 0, sizeof gAccounts);
}
