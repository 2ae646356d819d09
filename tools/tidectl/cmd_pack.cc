// tidectl pack: an RPUF image or a BUPF package file built from a short
// text description, optionally signed.
#include <cstdio>

#include "tidectl/commands.h"
#include "tidectl/pack_description.h"
#include "tidectl/upgrade_file_pack.h"
#include "tidectl/upgrade_file_sign.h"

namespace tidectl {

namespace {

// A description is a few lines; anything larger is not one.
constexpr size_t kDescriptionMax = 1 << 20;

const CommandSpec kSpec{
    "pack",
    "rpuf|bupf DESCRIPTION -o FILE [--sign KEY]",
    "Build an upgrade file from a description of what goes in it.",
    "DESCRIPTION is a text file (or - for standard input) with one item per line;\n"
    "\"#\" starts a comment. Words are separated by blanks, so names hold none.\n"
    "\n"
    "  board ID                 a board the file is for (at least one; RPUF: up\n"
    "                           to 16 identifiers of 16 bits; BUPF: up to 256)\n"
    "rpuf:\n"
    "  part ADDRESS FILE [erase=SIZE]\n"
    "                           FILE written at ADDRESS of the flash (the camera's\n"
    "                           partitions laid end to end from mtd0), erased\n"
    "                           first over SIZE (default: FILE's size; erase=0: no\n"
    "                           erase); up to 29 parts\n"
    "  erase ADDRESS SIZE       erased only\n"
    "  flash SIZE [boot=SIZE]   the camera's flash: its size, and the boot\n"
    "                           loader's first erase block (default 64K)\n"
    "                           No part may start inside that block, end past\n"
    "                           the flash (when its size is given), write more\n"
    "                           than it erases (erase=0 aside) or share an\n"
    "                           address with another.\n"
    "bupf (up to 32 packages, each at most 512 MiB):\n"
    "  mtd N FILE               FILE over the whole partition /dev/mtdN (0 to 5)\n"
    "  partition NAME FILE      FILE over the partition of that name (never\n"
    "                           \"factory\")\n"
    "  file PATH FILE           FILE copied to the absolute PATH on the camera\n"
    "  archive FILE             a gzip tar archive unpacked over /, running its\n"
    "                           dev/update_pre before and dev/update_after after\n"
    "  upflash FILE             a whole-flash image for the camera's upflash\n"
    "  reset                    the camera's settings wiped after the install\n"
    "\n"
    "Numbers are decimal or 0x hexadecimal; sizes and addresses take K or M\n"
    "(KiB, MiB), and RPUF ones must be whole KiB (an RPUF part is padded with\n"
    "0xff to whole KiB). A FILE that is not absolute lies beside DESCRIPTION.\n"
    "What the camera would refuse is refused here. The output appears only\n"
    "once complete and checked; with --sign it is then signed (see tidectl\n"
    "sign).\n"
    "\n"
    "exit status: 0 when written, 1 when packing failed, 2 for a wrong command\n"
    "line or description.",
    {{"-o", "FILE", "the upgrade file to write"},
     {"--output", "FILE", "the same as -o"},
     {"--sign", "KEY", "sign with this private key file of tidectl keygen"}}};

// "-" reads standard input and leaves it open. Reading stops once more than kDescriptionMax bytes
// are in, so at most one buffer past the limit is held, and that case is an error. Text is
// appended, so callers pass an empty string.
bool ReadDescription(const std::string &path, std::string *text, std::string *error) {
    FILE *in = path == "-" ? stdin : std::fopen(path.c_str(), "r");
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        text->append(buffer, n);
        if (text->size() > kDescriptionMax) break;
    }
    const bool failed = std::ferror(in) != 0;
    if (in != stdin) std::fclose(in);
    if (failed || text->size() > kDescriptionMax) {
        *error = path + (failed ? ": read error" : ": too long for a description");
        return false;
    }
    return true;
}

// The base for a relative FILE in the description: "dir/sub/d.txt" gives "dir/sub", "/d" gives
// "/", and "d" or "-" gives "".
std::string DirectoryOf(const std::string &path) {
    if (path == "-") return "";
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The key is loaded before anything is read or written, so a bad key is a usage error and no file
// appears. Failures while parsing the description also exit with 2; only packing and signing exit
// with 1.
int Run(const Args &args) {
    const auto &words = args.Positional();
    if (words.size() != 2 || (words[0] != "rpuf" && words[0] != "bupf"))
        return Fail(kExitUsage, "pack takes rpuf|bupf and a DESCRIPTION (see tidectl pack --help)");
    // -o and --output are separate options; -o wins when both are given.
    const auto output = args.Has("-o") ? args.Get("-o") : args.Get("--output");
    if (!output || output->empty()) return Fail(kExitUsage, "pack needs -o FILE");
    std::string error;
    SecretKey key;
    const auto signKey = args.Get("--sign");
    if (signKey && !SignKey_LoadSecret(*signKey, &key, &error)) return Fail(kExitUsage, error);

    std::string text;
    if (!ReadDescription(words[1], &text, &error)) return Fail(kExitUsage, error);
    PackDescription description;
    const UpgradeFormat format = words[0] == "rpuf" ? UpgradeFormat::kRpuf : UpgradeFormat::kBupf;
    if (!PackDescription_Parse(format, text, DirectoryOf(words[1]), &description, &error))
        return Fail(kExitUsage, words[1] + ": " + error);
    if (!UpgradeFile_Pack(description, *output, &error)) return Fail(kExitFailed, error);
    // The packed file stays on disk when signing fails, and the message says so.
    if (signKey && !UpgradeFile_Sign(*output, key, &error))
        return Fail(kExitFailed, error + " (" + *output + " was written unsigned)");
    return kExitOk;
}

}  // namespace

const Command kPackCommand{&kSpec, Run};

}  // namespace tidectl
