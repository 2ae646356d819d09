// tidectl pack: an RPUF image or a BUPF package file built from a short
// text description, optionally signed.
#include <cstdint>
#include <cstdio>

#include "tidectl/commands/commands.h"
#include "tidectl/upgrade_file/manifest.h"
#include "tidectl/upgrade_file/pack.h"
#include "tidectl/upgrade_file/pack_description.h"
#include "tidectl/upgrade_file/sign.h"

namespace tidectl {

namespace {

// A description is a few lines; anything larger is not one.
constexpr size_t kDescriptionMax = 1 << 20;

// The limits and rules listed in the help belong to the description parser and the packer; this
// command only passes the text through to them.
const CommandSpec kSpec{
    "pack",
    "rpuf|bupf DESCRIPTION -o FILE [--version V] [--min-version V] [--allow-downgrade] [--sign KEY]",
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
    "  part PARTITION FILE [erase=SIZE]\n"
    "                           the same at the start of the partition of that\n"
    "                           name (boot, kernel, rootfs, app, config: the\n"
    "                           camera's layout); FILE must fit in it\n"
    "  layout NAME=SIZE...      another layout: every partition from mtd0 on\n"
    "                           (default: boot=256K kernel=2M rootfs=4M app=8M\n"
    "                           config=4M factory=64K)\n"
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
    "Every error of a description is told at once, by line, with the word\n"
    "meant for a misspelt one. What the camera would refuse is refused here.\n"
    "The output appears only once complete and checked; with --sign it is\n"
    "then signed (see tidectl sign).\n"
    "\n"
    "A version manifest follows the file (before its signature) when a version\n"
    "is known: --version, or the \"SwVersion\" of the version.json of an\n"
    "application image (a squashfs image) that the description names, with its\n"
    "\"SvnNumber\" and \"BuildDate\" as build number and date. The manifest also\n"
    "lists the description's boards, --min-version (the version a camera must\n"
    "already run) and --allow-downgrade. A camera that requires signatures\n"
    "installs only signed files with a manifest, and refuses one older than\n"
    "its running firmware unless the downgrade is allowed. Cameras and tools\n"
    "that know no manifest install the file as ever.\n"
    "\n"
    "exit status: 0 when written, 1 when packing failed, 2 for a wrong command\n"
    "line or description.",
    {{"-o", "FILE", "the upgrade file to write"},
     {"--output", "FILE", "the same as -o"},
     {"--sign", "KEY", "sign with this private key file of tidectl keygen"},
     {"--version", "V", "the firmware version the file carries (dotted, as cameras report it)"},
     {"--min-version", "V", "the version a camera must already run to take the file"},
     {"--allow-downgrade", nullptr, "a camera may take the file over newer firmware"},
     {"--build", "N", "the build number (default: the image's SvnNumber, else none)"},
     {"--build-date", "DATE", "the build date, YYYY-MM-DD (default: the image's BuildDate, else none)"}}};

// The manifest from the options and the application image the description
// names; *wanted false when neither gives a version.
bool ManifestFor(const Args &args, const PackDescription &d, FirmwareManifest *m, bool *wanted, std::string *error) {
    // Holds the first source that turned out to be an application image. Each later image must
    // name the same version.
    std::string found;  // the image whose version.json was read
    for (const PackItem &item : d.items) {
        // Items without a data file, such as erase-only items or reset, cannot carry a
        // version.json.
        if (item.source.empty()) continue;
        FirmwareManifest image;
        bool isImage = false;
        // A failure to read a source aborts. A source that is simply not an image is passed over.
        if (!Manifest_FromImage(item.source, &image, &isImage, error)) return false;
        if (!isImage) continue;
        // Versions are compared here as exact strings. For example, images of 2.6.0 and 2.7.0 give
        // "a and b name different versions (2.6.0, 2.7.0)".
        if (!found.empty() && image.version != m->version) {
            *error = found + " and " + item.source + " name different versions (" + m->version + ", " +
                     image.version + ")";
            return false;
        }
        // The first image's whole manifest is taken, so its build number and date become the
        // defaults for --build and --build-date.
        if (found.empty()) *m = image;
        found = item.source;
    }
    if (const auto version = args.Get("--version")) {
        if (!Manifest_IsVersion(*version)) {
            *error = "--version takes a dotted version such as 2.6.0 (1 to 4 numbers)";
            return false;
        }
        int order = 0;
        // --version must agree with the image, as judged by Manifest_Compare, not by spelling. A
        // failed comparison is also an error. When they agree, the --version spelling replaces the
        // image's.
        if (!found.empty() && (!Manifest_Compare(*version, m->version, &order) || order != 0)) {
            *error = "--version " + *version + " differs from " + m->version + " of " + found;
            return false;
        }
        m->version = *version;
    }
    *wanted = !m->version.empty();
    const bool extras = args.Has("--min-version") || args.Has("--allow-downgrade") || args.Has("--build") ||
                        args.Has("--build-date");
    // With no version and none of the extra options, this succeeds and no manifest is written.
    // With any extra option it fails, because those options have nowhere to go.
    if (!*wanted) {
        if (extras) *error = "--min-version, --allow-downgrade, --build and --build-date need a version (--version)";
        return !extras;
    }
    if (const auto minimum = args.Get("--min-version")) {
        if (!Manifest_IsVersion(*minimum)) {
            *error = "--min-version takes a dotted version such as 2.4.0";
            return false;
        }
        m->minVersion = *minimum;
    }
    m->allowDowngrade = args.Has("--allow-downgrade");
    double build = 0;
    // m->build, which is the image's number or 0, is passed as the default that args.Number is
    // given for --build.
    if (!args.Number("--build", m->build, &build, error)) return false;
    // The range test comes before the cast, and || stops at the first failure, so an out-of-range
    // value is never converted. For example, -1, 5e9 and 12.5 are all rejected.
    if (build < 0 || build > UINT32_MAX || build != static_cast<uint32_t>(build)) {
        *error = "--build takes a whole number";
        return false;
    }
    m->build = static_cast<uint32_t>(build);
    if (const auto date = args.Get("--build-date")) {
        if (!Manifest_IsDate(*date)) {
            *error = "--build-date takes YYYY-MM-DD";
            return false;
        }
        m->buildDate = *date;
    }
    // The manifest lists the description's boards, so the manifest's boards and the file's boards
    // start out equal.
    m->boards = d.boards;
    return true;
}

// "-" reads standard input, which is left open. Reading stops as soon as the text passes
// kDescriptionMax. Any longer input is reported as too long, so an arbitrary stream is never read
// whole.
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
    // The error state is taken before fclose, while the stream can still report it.
    const bool failed = std::ferror(in) != 0;
    if (in != stdin) std::fclose(in);
    if (failed || text->size() > kDescriptionMax) {
        *error = path + (failed ? ": read error" : ": too long for a description");
        return false;
    }
    return true;
}

// Relative data files are resolved against this directory. "-" and "desc.txt" give "", "/desc.txt"
// gives "/", and "a/b/desc.txt" gives "a/b".
std::string DirectoryOf(const std::string &path) {
    if (path == "-") return "";
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Each line of the errors after the description's name.
std::string Named(const std::string &name, const std::string &errors) {
    // For example, name "d.txt" and errors "3: bad\n5: worse" give "d.txt: 3: bad\ntidectl: d.txt:
    // 5: worse". Each later line is given its own "tidectl: " start.
    std::string out;
    size_t start = 0;
    while (start <= errors.size()) {
        size_t end = errors.find('\n', start);
        if (end == std::string::npos) end = errors.size();
        if (!out.empty()) out += "\ntidectl: ";
        out += name + ": " + errors.substr(start, end - start);
        start = end + 1;
    }
    return out;
}

int Run(const Args &args) {
    const auto &words = args.Positional();
    if (words.size() != 2 || (words[0] != "rpuf" && words[0] != "bupf"))
        return Fail(kExitUsage, "pack takes rpuf|bupf and a DESCRIPTION (see tidectl pack --help)");
    // -o wins when both -o and --output are given.
    const auto output = args.Has("-o") ? args.Get("-o") : args.Get("--output");
    if (!output || output->empty()) return Fail(kExitUsage, "pack needs -o FILE");
    std::string error;
    SecretKey key;
    const auto signKey = args.Get("--sign");
    // The signing key is loaded before the description is read, so a bad key fails before any
    // packing is done.
    if (signKey && !SignKey_LoadSecret(*signKey, &key, &error)) return Fail(kExitUsage, error);

    std::string text;
    if (!ReadDescription(words[1], &text, &error)) return Fail(kExitUsage, error);
    PackDescription description;
    const UpgradeFormat format = words[0] == "rpuf" ? UpgradeFormat::kRpuf : UpgradeFormat::kBupf;
    // Every message names the description, and all its errors are told at
    // once: those of its words, then the data files that cannot be read.
    const std::string name = words[1] == "-" ? "standard input" : words[1];
    std::string sourceErrors;
    // Both checks always run, so missing data files are reported even when the words also have
    // errors. Any word error makes it a usage error. Data files that cannot be read alone give
    // kExitFailed.
    const bool parsed = PackDescription_Parse(format, text, DirectoryOf(words[1]), &description, &error);
    const bool readable = PackDescription_CheckSources(description, &sourceErrors);
    if (!parsed || !readable) {
        error = PackDescription_MergeErrors({error, sourceErrors});
        return Fail(parsed ? kExitFailed : kExitUsage, Named(name, error));
    }
    FirmwareManifest manifest;
    bool withManifest = false;
    // Version and manifest option errors count as command-line errors, named after the
    // description.
    if (!ManifestFor(args, description, &manifest, &withManifest, &error))
        return Fail(kExitUsage, Named(name, error));
    // A null manifest tells the packer to append none.
    if (!UpgradeFile_Pack(description, *output, &error, withManifest ? &manifest : nullptr))
        return Fail(kExitFailed, Named(name, error));
    // Signing works on the finished file, so a failure here leaves a valid unsigned file behind,
    // and the message says so.
    if (signKey && !UpgradeFile_Sign(*output, key, &error))
        return Fail(kExitFailed, error + " (" + *output + " was written unsigned)");
    // This is only a note: the packing and signing succeeded, and the exit status stays 0.
    if (signKey && !withManifest)
        std::fprintf(stderr, "tidectl: note: %s names no firmware version; cameras that require signatures "
                     "refuse it (give --version)\n", output->c_str());
    return kExitOk;
}

}  // namespace

// Binds the help text to Run, under the command name "pack".
const Command kPackCommand{&kSpec, Run};

}  // namespace tidectl
