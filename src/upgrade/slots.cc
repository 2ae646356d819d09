/*
 * Finds slot pairs in the flash partition list, reads the boot loader's environment into a state
 * cached under g_lock, sends install targets to the slot that does not run, and then points the
 * boot loader at that slot. update_slot_Load must run first: until it does, the state reports no
 * layout and every target is its own partition. update_slot_BeginInstall clears the written mark
 * before an install, the target lookups set it, and update_slot_Arm acts on it afterwards.
 */
#include "upgrade/slots.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/shell.h"
#include "platform/flash.h"

namespace {

// fw_printenv's answer for the few variables asked: one "name=value" line
// each.
constexpr int kEnvOutputSize = 512;
constexpr int kScriptSize = 128;
constexpr int kPathSize = 256;

std::mutex g_lock;
using Held = std::lock_guard<std::mutex>;
UpdateSlotState g_state;
bool g_loaded = false;
char g_config[kPathSize] = {};
// Set by a target lookup that moved to a pair partner and cleared by update_slot_BeginInstall and
// update_slot_Forget; it is written outside g_lock, hence atomic.
std::atomic<bool> g_wroteSlot{false};

// An empty path, as left by update_slot_SetEnvConfig(nullptr), selects the camera's configuration
// file.
const char *config() { return g_config[0] ? g_config : UPDATE_SLOT_ENV_CONFIG; }

// The value of name in fw_printenv's lines, or "" when it has none.
void valueOf(const char *lines, const char *name, char *out, int size) {
    out[0] = '\0';
    const size_t length = std::strlen(name);
    for (const char *line = lines; line && *line;) {
        // A name counts only at the start of a line and only when '=' follows it at once, so
        // asking for "bootlimit" does not match a line "bootlimitx=5".
        if (std::strncmp(line, name, length) == 0 && line[length] == '=') {
            const char *value = line + length + 1;
            int n = 0;
            while (value[n] && value[n] != '\n' && n < size - 1) ++n;
            std::memcpy(out, value, n);
            out[n] = '\0';
            return;
        }
        line = std::strchr(line, '\n');
        if (line) ++line;
    }
}

// The pair partner of the partition at index i of list, or -1; partner
// names the other member's index.
int partnerOf(const PlatformFlashPartition *list, int count, int i) {
    const size_t suffix = std::strlen(UPDATE_SLOT_B_SUFFIX);
    const char *name = list[i].name;
    const size_t length = std::strlen(name);
    // Example: for "kernel" (length 6), a partition "kernel_b" (length 8) passes the first test;
    // for "kernel_b", the partition "kernel" passes the second. The first match in list order is
    // returned.
    for (int j = 0; j < count; ++j) {
        if (j == i) continue;
        const char *other = list[j].name;
        const size_t otherLength = std::strlen(other);
        // name is slot a of other, or slot b of it.
        if (otherLength == length + suffix && std::strncmp(other, name, length) == 0 &&
            std::strcmp(other + length, UPDATE_SLOT_B_SUFFIX) == 0)
            return j;
        if (length == otherLength + suffix && std::strncmp(name, other, otherLength) == 0 &&
            std::strcmp(name + otherLength, UPDATE_SLOT_B_SUFFIX) == 0)
            return j;
    }
    return -1;
}

struct FlashList {
    PlatformFlashPartition parts[PLATFORM_FLASH_MAX_DEVICES];
    int count = 0;
    FlashList() {
        count = Platform_Flash_List(parts, PLATFORM_FLASH_MAX_DEVICES);
        if (count > PLATFORM_FLASH_MAX_DEVICES) count = PLATFORM_FLASH_MAX_DEVICES;
        // Clamping to 0..PLATFORM_FLASH_MAX_DEVICES keeps a negative error result or an over-long
        // count from indexing past parts.
        if (count < 0) count = 0;
    }
    int indexOf(int number) const {
        for (int i = 0; i < count; ++i)
            if (parts[i].number == number) return i;
        return -1;
    }
    int indexOf(const char *name) const {
        for (int i = 0; i < count; ++i)
            if (std::strcmp(parts[i].name, name) == 0) return i;
        return -1;
    }
    // The member of i's pair the running slot does not use, or -1 when i
    // is in no pair.
    int inactive(int i, char active) const {
        const int partner = i < 0 ? -1 : partnerOf(parts, count, i);
        if (partner < 0) return -1;
        // Slot b's name is slot a's followed by the suffix.
        const bool iIsB = std::strlen(parts[i].name) > std::strlen(parts[partner].name);
        const int b = iIsB ? i : partner, a = iIsB ? partner : i;
        // With slot a running, the b member is returned, and any active value but 'b' counts as
        // 'a'; i naming "kernel" gives "kernel_b".
        return active == 'b' ? a : b;
    }
};

bool hasPair(const FlashList &flash) {
    for (int i = 0; i < flash.count; ++i)
        if (partnerOf(flash.parts, flash.count, i) >= 0) return true;
    return false;
}

// Any boot_slot other than "b", a missing one included, gives 'a'. A missing upgrade_available
// means no trial, and a missing bootlimit gives 0.
int readEnvironment(UpdateSlotState *state) {
    const char *argv[] = {"fw_printenv", "-c", config(), "boot_slot", "upgrade_available", "bootlimit", "rollback",
                          nullptr};
    char out[kEnvOutputSize] = {};
    if (Common_Exe_Argv(argv, 0, UPDATE_SLOT_TOOL_WAIT_MS, out, sizeof out) != 0) return -1;
    char value[16];
    valueOf(out, "boot_slot", value, sizeof value);
    state->active = std::strcmp(value, "b") == 0 ? 'b' : 'a';
    valueOf(out, "upgrade_available", value, sizeof value);
    state->trial = std::strcmp(value, "1") == 0;
    valueOf(out, "bootlimit", value, sizeof value);
    state->bootLimit = std::atoi(value);
    valueOf(out, "rollback", value, sizeof value);
    // Only "a" or "b" names an abandoned slot; any other value, the empty one included, gives 0.
    state->rolledBack = (std::strcmp(value, "a") == 0 || std::strcmp(value, "b") == 0) ? value[0] : 0;
    return 0;
}

// One fw_setenv of a script, so that the redundant copy flips once and a
// cut leaves either the old environment or the new one.
int writeEnvironment(const char *script) {
    char path[] = "/tmp/tideUpdate-env.XXXXXX";
    // mkstemp creates a file with a unique name. From here on the file is unlinked on every path,
    // and a short write skips fw_setenv and returns -1.
    const int fd = mkstemp(path);
    if (fd < 0) return -1;
    const size_t length = std::strlen(script);
    const bool written = write(fd, script, length) == static_cast<ssize_t>(length);
    close(fd);
    int result = -1;
    if (written) {
        const char *argv[] = {"fw_setenv", "-c", config(), "-s", path, nullptr};
        result = Common_Exe_Argv(argv, 0, UPDATE_SLOT_TOOL_WAIT_MS, nullptr, 0) == 0 ? 0 : -1;
    }
    unlink(path);
    return result;
}

}  // namespace

int update_slot_Load() {
    const Held held(g_lock);
    // A loaded state is kept when there is no pair or the environment was read; after an
    // unreadable environment, each call reads again.
    if (g_loaded && (!g_state.layout || g_state.readable)) return 0;
    const FlashList flash;
    // The state is reset before each read, so no field survives from a failed attempt.
    g_state = UpdateSlotState{};
    g_state.layout = hasPair(flash);
    g_loaded = true;
    if (!g_state.layout) return 0;
    g_state.readable = readEnvironment(&g_state) == 0;
    if (!g_state.readable) {
        LOG_ERROR("The boot loader's environment cannot be read (%s): no slot is written.\n", config());
        return -1;
    }
    return 0;
}

UpdateSlotState update_slot_State() {
    const Held held(g_lock);
    return g_state;
}

// Reads the partition list on each call and needs no update_slot_Load.
bool update_slot_IsMember(int number) {
    const FlashList flash;
    const int i = flash.indexOf(number);
    return i >= 0 && partnerOf(flash.parts, flash.count, i) >= 0;
}

int update_slot_TargetNumber(int number) {
    const UpdateSlotState state = update_slot_State();
    if (!state.layout) return number;
    const FlashList flash;
    // A number missing from the list gives index -1, which inactive turns into -1, so the number
    // comes back unchanged and no slot is marked as written.
    const int target = flash.inactive(flash.indexOf(number), state.active);
    if (target < 0) return number;
    g_wroteSlot = true;
    return flash.parts[target].number;
}

const char *update_slot_TargetName(const char *name, char *out, int size) {
    const UpdateSlotState state = update_slot_State();
    const FlashList flash;
    const int target = state.layout ? flash.inactive(flash.indexOf(name), state.active) : -1;
    if (target >= 0) g_wroteSlot = true;
    std::snprintf(out, size, "%s", target >= 0 ? flash.parts[target].name : name);
    return out;
}

void update_slot_BeginInstall() { g_wroteSlot = false; }

int update_slot_Arm() {
    if (!g_wroteSlot.load()) return 0;
    const UpdateSlotState state = update_slot_State();
    const char other = state.active == 'b' ? 'a' : 'b';
    char script[kScriptSize];
    // Example: with slot a running and UPDATE_SLOT_BOOT_LIMIT at 3, one fw_setenv applies
    // boot_slot=b, upgrade_available=1, bootcount=0, bootlimit=3 and an empty rollback.
    std::snprintf(script, sizeof script, "boot_slot=%c\nupgrade_available=1\nbootcount=0\nbootlimit=%d\nrollback=\n",
                  other, UPDATE_SLOT_BOOT_LIMIT);
    if (writeEnvironment(script) != 0) {
        LOG_ERROR("The boot loader's environment could not be written: slot %c stays unused.\n", other);
        return -1;
    }
    LOG_INFO("Slot %c installed; the boot loader tries it %d times.\n", other, UPDATE_SLOT_BOOT_LIMIT);
    return 0;
}

int update_slot_Confirm() {
    {
        const Held held(g_lock);
        // The lock is released for the fw_setenv call, so update_slot_State is not held up for the
        // tool's wait. trial is cleared only after a successful write, so a failed confirmation is
        // tried again on the next call.
        if (!g_state.layout || !g_state.readable || !g_state.trial) return 0;
    }
    if (writeEnvironment("upgrade_available=0\nbootcount=0\n") != 0) return -1;
    const Held held(g_lock);
    g_state.trial = false;
    LOG_INFO("Slot %c confirmed.\n", g_state.active);
    return 0;
}

void update_slot_SetEnvConfig(const char *path) {
    const Held held(g_lock);
    // A null path stores "", which config() maps to the camera's file; a path longer than
    // kPathSize - 1 is cut.
    std::snprintf(g_config, sizeof g_config, "%s", path ? path : "");
}

void update_slot_Forget() {
    const Held held(g_lock);
    g_loaded = false;
    g_state = UpdateSlotState{};
    g_wroteSlot = false;
}
