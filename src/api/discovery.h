// The discovery reply, the upgrade state it reports, and the processor
// code read from the chip.
#pragma once

// A reload of the version record happens at most this often, however
// many tools ask.
inline constexpr int UPDATE_DISCOVERY_RELOAD_SECONDS = 10;
inline constexpr int UPDATE_PORT = 10008;
inline constexpr int UPDATE_TRAN_MASK = 3;
inline constexpr int UPDATE_STATE_TEXT_SIZE = 32;
inline constexpr unsigned UPDATE_CPU_REGISTER = 0x13540238;
inline constexpr int UPDATE_CPU_TEXT_SIZE = 7;  // the buffers of getCpuType

// The job's stage, overall progress and result (asking the upgrade task
// for its progress while it writes). 0, or -1 for a null pointer.
int GetUpdateUpdatingStatus(int *partial, int *progress, int *result);

// Model and processor code of the chip, each into a buffer of at least
// UPDATE_CPU_TEXT_SIZE bytes; "UNKNOW" when the register cannot be read
// or holds an unknown word. 0, or -1 for a null buffer.
int getCpuType(char *model, char *code);

// The 32-bit word at a physical address, or 0 when it cannot be read.
unsigned read_reg(unsigned address);

// The upgrade state text for a stage, progress and result, into out
// (UPDATE_STATE_TEXT_SIZE bytes). false when there is none to report.
bool update_discovery_StateText(int partial, int progress, int result, char *out, int size);

// Forgets the time of the last reload (tests).
void update_discovery_ResetReload();
