// tidectl sign: the signature trailer appended to an upgrade file, or put
// in place of the one it has.
#include <cstdio>

#include "tidectl/commands/commands.h"
#include "tidectl/upgrade_file/check.h"
#include "tidectl/upgrade_file/sign.h"

namespace tidectl {

namespace {

const CommandSpec kSpec{
    "sign",
    "FILE --key KEY",
    "Sign an upgrade file in place.",
    "FILE must be an RPUF or BUPF file the camera would install. A 96-byte\n"
    "trailer is appended after its last byte (a trailer of its own, one that\n"
    "signs every byte before it, is replaced): an Ed25519 signature of the\n"
    "SHA-512 digest of every byte before it, made with the private key KEY of\n"
    "tidectl keygen. KEY must be readable by its owner only. The signed file is\n"
    "checked again; if it fails, it is put back as it was. A camera without\n"
    "keys ignores the trailer; a camera with keys also refuses a signed file\n"
    "that names no firmware version (see tidectl pack --version), which this\n"
    "command then says.\n"
    "\n"
    "exit status: 0 when signed, 1 when the file could not be signed, 2 for a\n"
    "wrong command line or key.",
    {{"--key", "KEY", "the private key file"}}};

// Loads the key, signs the file in place, prints the key id, then re-reads the file only to warn
// about a missing firmware version.
int Run(const Args &args) {
    if (args.Positional().size() != 1)
        return Fail(kExitUsage, "sign takes one FILE (see tidectl sign --help)");
    const auto keyPath = args.Get("--key");
    // An empty --key value is treated as no key at all.
    if (!keyPath || keyPath->empty()) return Fail(kExitUsage, "sign needs --key KEY");
    std::string error;
    SecretKey key;
    // A key that cannot be loaded is a command line error (exit 2), not a signing failure.
    if (!SignKey_LoadSecret(*keyPath, &key, &error)) return Fail(kExitUsage, error);
    const std::string &path = args.Positional()[0];
    // The signing step itself reports its failures as kExitFailed (exit 1).
    if (!UpgradeFile_Sign(path, key, &error)) return Fail(kExitFailed, error);
    unsigned char id[UPDATE_SIGN_KEY_ID_SIZE];
    // The printed id is derived from the public half of the loaded key.
    updateSign_KeyId(key.publicKey, id);
    std::printf("%s: signed, key %s\n", path.c_str(), KeyIdText(id).c_str());
    UpgradeFileReport report;
    // If inspection itself fails, no note is printed; either way the command has signed and exits
    // 0.
    if (UpgradeFile_Inspect(path.c_str(), &report, &error) && !report.manifest.ok)
        std::fprintf(stderr, "tidectl: note: %s names no firmware version; cameras that require signatures "
                     "refuse it (pack it with --version)\n", path.c_str());
    return kExitOk;
}

}  // namespace

const Command kSignCommand{&kSpec, Run};

}  // namespace tidectl
