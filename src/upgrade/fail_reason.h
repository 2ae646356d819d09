// Why an upgrade job failed, as the camera tells a tool: a short code from
// the list below and the installer's own message (its last error line).
// The code is for programs, the message for people; a new refusal adds a
// code here and marks it where it refuses.
#pragma once

inline constexpr const char *UPDATE_REASON_BOARD = "board";          // a file for another board
inline constexpr const char *UPDATE_REASON_SIGNATURE = "signature";  // unsigned, wrong, unknown key or version guard
inline constexpr const char *UPDATE_REASON_DAMAGED = "damaged";      // not a whole, well-formed file of its format
inline constexpr const char *UPDATE_REASON_FLASH = "flash";          // erasing or writing a partition failed
inline constexpr const char *UPDATE_REASON_INSTALL = "install";      // any other failure of the installer
inline constexpr const char *UPDATE_REASON_TASK = "task";            // the task server did not take the file
inline constexpr const char *UPDATE_REASON_TRANSFER = "transfer";    // the file did not arrive whole
inline constexpr const char *UPDATE_REASON_DIGEST = "digest";        // its MD5 digest differs
inline constexpr const char *UPDATE_REASON_CANCELLED = "cancelled";
inline constexpr const char *UPDATE_REASON_BUSY = "busy";            // Start refused: another job runs
inline constexpr const char *UPDATE_REASON_SPACE = "space";          // no room for the file (found by tools)
inline constexpr const char *UPDATE_REASON_ROLLBACK = "rollback";    // the boot loader went back to the old slot

inline constexpr int UPDATE_REASON_TEXT_SIZE = 120;

// On the task thread, when it begins: forgets the last task's reason and
// keeps this thread's error lines.
void update_reason_TaskBegin();
// On the task thread: the error line it logged last becomes the task's
// message, with code, unless a reason is already marked (the first, most
// particular one stays).
void update_reason_Mark(const char *code);
// Once the task thread has ended: its code (UPDATE_REASON_INSTALL when
// none was marked) and message.
const char *update_reason_TaskCode();
const char *update_reason_TaskText();
