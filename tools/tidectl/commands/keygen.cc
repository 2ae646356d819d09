// tidectl keygen: a new signing key pair for upgrade files.
#include <cstdio>

#include "tidectl/commands/commands.h"
#include "tidectl/upgrade_file/sign.h"

namespace tidectl {

namespace {

// The help's exit status 1 matches Run's Fail(kExitFailed) when SignKey_Generate fails. A missing
// or empty -o, or a stray argument, is a usage error instead.
const CommandSpec kSpec{"keygen",
                        "-o BASENAME",
                        "Make a key pair for signing upgrade files.",
                        "Writes BASENAME.key, the private key (mode 0600, never printed), and\n"
                        "BASENAME.pub, the public key: 64 hexadecimal digits, the text a camera's\n"
                        "factory data lists under UpgradeKeys. Existing files are never replaced.\n"
                        "Prints the public key's identifier, which signed files name.\n"
                        "\n"
                        "exit status: 0 when written, 1 when the files could not be written.",
                        {{"-o", "BASENAME", "where the two files go"}}};

// SignKey_Generate writes both files and returns the public key as hexadecimal text. That text is
// parsed back with the camera's own key parser to get the identifier that signed files name. Two
// lines are printed: the private key file with that identifier, then the public key file.
int Run(const Args &args) {
    if (!args.Positional().empty())
        return Fail(kExitUsage, "keygen takes no arguments (see tidectl keygen --help)");
    const auto base = args.Get("-o");
    if (!base || base->empty()) return Fail(kExitUsage, "keygen needs -o BASENAME");
    std::string publicHex;
    std::string error;
    if (!SignKey_Generate(*base, &publicHex, &error)) return Fail(kExitFailed, error);
    UpdateSignKeys keys;
    updateSign_ParseKeys(publicHex.data(), static_cast<int>(publicHex.size()), &keys);
    std::printf("%s%s: key %s\n%s%s: public key\n", base->c_str(), kSecretKeySuffix,
                KeyIdText(keys.ids[0]).c_str(), base->c_str(), kPublicKeySuffix);
    return kExitOk;
}

}  // namespace

const Command kKeygenCommand{&kSpec, Run};

}  // namespace tidectl
