// The agent's log lines on fuzzed inputs: formatted as always, so that
// their arguments are checked like the rest of the code, but sent nowhere.
// Refused inputs come by the thousand a second, and each line's way to the
// system log (a socket made, connected and closed) and to standard output
// cost more than the checks that refused them.
#pragma once

#include "common/log.h"

namespace fuzz_log {

inline void Quiet() {
    CommonLogHooks hooks{};
    hooks.output = [](void *, unsigned, const char *, const char *) {};
    Common_Log_SetHooks(Common_Log_GetDefaultHandle(), &hooks);
}

}  // namespace fuzz_log
