/*
 * Test doubles for the RPUF and BUPF installers' Begin, Upgrade and GetUpgradeStatus entry points,
 * all sharing one set of module state. Both Upgrade functions go through install, which records
 * the call, may stop at two gates, and then returns the result the test chose, logging and marking
 * a reason when that result is negative. Tests arm it with fake_installers_Reset and HoldAtEntry,
 * wait for a stop with WaitHeld, open the gates with Release, and inspect Calls and LastCall. The
 * gates and records are guarded by g_mutex and signalled on g_changed, while state and progress
 * are atomics so the status getters need no lock.
 */
#include "upgrade/fake_installers.h"

#include "common/log.h"
#include "upgrade/fail_reason.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "upgrade/installers.h"
#include "upgrade/update_server.h"

namespace {

std::mutex g_mutex;
// Notified both when an installer starts holding and when the gates open, so each side waits on it
// with its own predicate.
std::condition_variable g_changed;
int g_result = 0;
bool g_hold = false;
bool g_holdAtEntry = false;
// True only while an installer sits inside one of the two waits, and it is what
// fake_installers_WaitHeld watches.
bool g_held = false;
int g_calls = 0;
FakeInstallerCall g_last;
// Atomic because status, fake_installers_SetStatus and the Begin functions touch it without
// g_mutex while install may hold it.
std::atomic<int> g_state{0};
std::atomic<int> g_progress{0};

int install(int format, UpdateServerItem *item, const char *fileName) {
    std::unique_lock<std::mutex> lock(g_mutex);
    ++g_calls;
    g_last = FakeInstallerCall{};
    g_last.format = format;
    g_last.fileName = fileName ? fileName : "";
    g_last.boardType = item ? item->boardType.load() : 0;
    if (item && item->file) {
        char head[8] = {};
        // Reads at most 8 bytes and advances the caller's stream, and a shorter stream leaves head
        // with only the bytes actually read.
        const size_t got = std::fread(head, 1, sizeof head, item->file);
        g_last.head.assign(head, got);
    }
    if (g_holdAtEntry) {
        g_held = true;
        g_changed.notify_all();
        // The wait releases g_mutex, which lets fake_installers_Release take it and clear the
        // gate.
        g_changed.wait(lock, [] { return !g_holdAtEntry; });
        g_held = false;
    }
    // This is set only after the entry gate, so a test holding at entry still sees the earlier
    // status, such as UPDATE_TASK_BEGUN or whatever SetStatus stored.
    g_state = UPDATE_TASK_WORKING;
    if (g_hold) {
        g_held = true;
        g_changed.notify_all();
        g_changed.wait(lock, [] { return !g_hold; });
        g_held = false;
    }
    // The result is read after both gates, so a value changed by Reset during a hold is the one
    // returned.
    const int result = g_result;
    // As an installer fails: its own error line, marked, then a line that
    // says less and must not become the reason.
    if (result < 0) {
        LOG_ERROR("%s\n", kFakeInstallerReason);
        update_reason_Mark(UPDATE_REASON_FLASH);
        LOG_ERROR("Upgrade failed.\n");
    }
    g_state = result >= 0 ? UPDATE_TASK_FINISHED : UPDATE_TASK_FAILED;
    // Progress becomes 100 only on success, and a failure leaves whatever progress was last set.
    if (result >= 0) g_progress = 100;
    return result;
}

int status(int *state, int *progress) {
    // A null output pointer gives -1, and nothing is written to either output.
    if (!state || !progress) return -1;
    *state = g_state;
    *progress = g_progress;
    return 0;
}

}  // namespace

// Opens the entry gate without notifying, sets the second gate to hold, and zeroes the call count
// and status.
void fake_installers_Reset(int result, bool hold) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_result = result;
    g_hold = hold;
    g_holdAtEntry = false;
    g_calls = 0;
    g_last = FakeInstallerCall{};
    g_state = 0;
    g_progress = 0;
}

void fake_installers_SetStatus(int state, int progress) {
    g_state = state;
    g_progress = progress;
}

void fake_installers_HoldAtEntry() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_holdAtEntry = true;
}

void fake_installers_Release() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = false;
    g_holdAtEntry = false;
    g_changed.notify_all();
}

// Returns true at once if an installer already holds, and false if timeoutMs passes with none
// holding.
bool fake_installers_WaitHeld(int timeoutMs) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_held; });
}

int fake_installers_Calls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

FakeInstallerCall fake_installers_LastCall() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_last;
}

int updateRpu_Begin() {
    g_state = UPDATE_TASK_BEGUN;
    g_progress = 0;
    return 0;
}

int updateRpu_Upgrade(UpdateServerItem *item, const char *fileName) {
    return install(UPDATE_FORMAT_RPUF, item, fileName);
}

int updateRpu_GetUpgradeStatus(int *state, int *progress) { return status(state, progress); }

int updateBupf_Begin() {
    g_state = UPDATE_TASK_BEGUN;
    g_progress = 0;
    return 0;
}

int updateBupf_Upgrade(UpdateServerItem *item, const char *fileName) {
    return install(UPDATE_FORMAT_BUPF, item, fileName);
}

int updateBupf_GetUpgradeStatus(int *state, int *progress) { return status(state, progress); }
