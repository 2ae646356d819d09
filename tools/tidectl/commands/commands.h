// The tool's commands: each has its spec (options, help) and its run
// function, which gets the words after the command's name.
#pragma once

#include "tidectl/cli.h"

namespace tidectl {

struct Command {
    const CommandSpec *spec;
    int (*run)(const Args &args);
};

extern const Command kRequestCommand;
extern const Command kDiscoverCommand;
extern const Command kNetconfigCommand;
extern const Command kSetmacCommand;
extern const Command kCustomerSnCommand;
extern const Command kOnvifDiscoveryCommand;
extern const Command kClearIptableCommand;
extern const Command kAssignIpsCommand;
extern const Command kUpgradeCommand;
extern const Command kServeCommand;
extern const Command kRestoreCommand;

// Upgrade files.
extern const Command kPackCommand;
extern const Command kInspectCommand;
extern const Command kKeygenCommand;
extern const Command kSignCommand;

}  // namespace tidectl
