// tidectl: finds, configures and upgrades cameras from a PC on their LAN.
#include <cstdio>
#include <cstring>
#include <string>

#include "tidectl/cameras/request_sign.h"
#include "tidectl/commands/commands.h"
#include "tidectl/stop.h"

namespace {

using tidectl::Command;

// Usage lists the commands in this order, and main searches them in this order by exact name.
const Command *const kCommands[] = {
    &tidectl::kDiscoverCommand,      &tidectl::kNetconfigCommand,    &tidectl::kSetmacCommand,
    &tidectl::kCustomerSnCommand,    &tidectl::kOnvifDiscoveryCommand, &tidectl::kClearIptableCommand,
    &tidectl::kAssignIpsCommand,     &tidectl::kUpgradeCommand,      &tidectl::kServeCommand,
    &tidectl::kRestoreCommand,
    &tidectl::kRequestCommand,
    // Upgrade files.
    &tidectl::kPackCommand,          &tidectl::kInspectCommand,      &tidectl::kKeygenCommand,
    &tidectl::kSignCommand,
};

void Usage(FILE *out) {
    std::fprintf(out,
                 "usage: tidectl COMMAND [ARGS...]\n\n"
                 "Find, configure and upgrade cameras on this LAN. A CAMERA is named by its\n"
                 "serial number or its MAC address.\n\ncommands:\n");
    for (const Command *c : kCommands) {
        std::string first(c->spec->summary);
        // Only the summary's first line goes into the list.
        first = first.substr(0, first.find('\n'));
        // Names are padded to 16 columns so the summaries line up.
        std::fprintf(out, "  %-16s %s\n", c->spec->name, first.c_str());
    }
    std::fprintf(out, "\n'tidectl COMMAND --help' tells more about one command.\n");
}

}  // namespace

int main(int argc, char **argv) {
    // With no command, usage goes to stderr with exit 2. "--help", "-h" and "help" print it to
    // stdout with exit 0. "help NAME" prints that command's own help, and an unknown NAME falls
    // back to the list.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        if (argc >= 3 && std::strcmp(argv[1], "help") == 0) {
            for (const Command *c : kCommands)
                if (std::strcmp(argv[2], c->spec->name) == 0) {
                    std::fputs(tidectl::HelpText(*c->spec).c_str(), stdout);
                    return tidectl::kExitOk;
                }
        }
        Usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? tidectl::kExitUsage : tidectl::kExitOk;
    }
    for (const Command *c : kCommands) {
        if (std::strcmp(argv[1], c->spec->name) != 0) continue;
        tidectl::Args args;
        std::string error;
        // The words after the command name are parsed against that command's spec; a parse error
        // wins over a --help given with it.
        if (!args.Parse(*c->spec, argc - 2, argv + 2, &error)) return tidectl::Fail(tidectl::kExitUsage, error);
        if (args.Has("--help")) {
            std::fputs(tidectl::HelpText(*c->spec).c_str(), stdout);
            return tidectl::kExitOk;
        }
        // The key option and the Ctrl-C handler are set up only once a command is about to run,
        // never for help.
        tidectl::SetKeyOption(args.Get("--key"));
        tidectl::InstallStopHandler();
        return c->run(args);
    }
    // No command matched argv[1].
    return tidectl::Fail(tidectl::kExitUsage, std::string("no command '") + argv[1] + "' (tidectl --help lists them)");
}
