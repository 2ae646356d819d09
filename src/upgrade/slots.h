// Two firmware slots on flash layouts that have them: a partition "NAME"
// and a partition "NAME_b" form a pair (slot a and slot b). The boot
// loader's environment says which slot boots; an install writes the other
// one and asks the boot loader to try it a limited number of times, and
// the running firmware confirms it once healthy. Layouts without a pair
// leave every function here without effect.
//
// The environment is read and written with the camera's `fw_printenv` and
// `fw_setenv` and their configuration file, never by the agent itself.
#pragma once

// The second partition of a pair is the first's name followed by this.
inline constexpr const char *UPDATE_SLOT_B_SUFFIX = "_b";
// How many boots a freshly installed slot gets before the boot loader
// goes back to the other one.
inline constexpr int UPDATE_SLOT_BOOT_LIMIT = 3;
inline constexpr const char *UPDATE_SLOT_ENV_CONFIG = "/etc/fw_env.config";
// A tool that does not answer within this is taken as failed.
inline constexpr unsigned UPDATE_SLOT_TOOL_WAIT_MS = 10000;

// What this boot found: whether the flash has a pair, whether the
// environment could be read, the slot that runs ('a' or 'b'), whether it
// is on trial, and the slot the boot loader abandoned ('a', 'b', or 0).
struct UpdateSlotState {
    bool layout = false;
    bool readable = false;
    char active = 'a';
    bool trial = false;
    char rolledBack = 0;
    int bootLimit = 0;
};

// Reads the layout, and on a slot layout the environment, once per
// process: the slot that runs is the one the boot loader chose before the
// agent started, whatever an install writes later. Reads again while the
// environment could not be read. -1 on a slot layout whose environment
// cannot be read (nothing may then be installed into a slot).
int update_slot_Load();
// A copy of what update_slot_Load found.
UpdateSlotState update_slot_State();

// Whether device number belongs to a slot pair.
bool update_slot_IsMember(int number);
// The partition a package meant for number (or name) is written to: the
// other member of its pair when it belongs to one, else itself. Marks the
// install as one that wrote a slot.
int update_slot_TargetNumber(int number);
// name's pair partner in the other slot, copied into out (size bytes);
// out holds name itself when it is no member.
const char *update_slot_TargetName(const char *name, char *out, int size);

// Before an install: forgets that a slot was written.
void update_slot_BeginInstall();
// After a successful install: when it wrote a slot, one fw_setenv points
// the boot loader at that slot and arms its counter. 0, or -1 (logged)
// when the environment could not be written.
int update_slot_Arm();

// Once the running firmware is healthy: a slot on trial is confirmed. 0
// when nothing was to do or it was done.
int update_slot_Confirm();

// For tests: another configuration file (null: the camera's), and
// forgetting what was read.
void update_slot_SetEnvConfig(const char *path);
void update_slot_Forget();
