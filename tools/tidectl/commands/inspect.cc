// tidectl inspect: what an upgrade file holds, whether the camera would
// install it, and whether its signature verifies.
#include <cstdio>

#include "tidectl/commands/commands.h"
#include "tidectl/json_doc.h"
#include "tidectl/upgrade_file/check.h"
#include "tidectl/upgrade_file/sign.h"

namespace tidectl {

namespace {

const CommandSpec kSpec{
    "inspect",
    "FILE [--pubkey KEY] [--json] [--verbose]",
    "Show an upgrade file and check it as the camera would.",
    "FILE is an RPUF image or a BUPF package file. Shown: the firmware version\n"
    "of its manifest (the version, build, the version a camera must run, and\n"
    "whether it may replace newer firmware), the boards, and each part or package\n"
    "by what the camera does with it (\"partition app, 8.0 MiB\", \"file /etc/x,\n"
    "3.0 KiB\", \"archive, 3 files, scripts before/after\"); an RPUF part's flash\n"
    "address counts from the start of the camera's first partition, its\n"
    "partitions laid end to end. --verbose adds the raw numbers: types, offsets,\n"
    "every digest and the header fields. The\n"
    "signature trailer is shown when there is one; with --pubkey (a public key\n"
    "file of tidectl keygen, or the key's 64 hexadecimal digits) it is checked\n"
    "as a camera with that key checks it.\n"
    "\n"
    "exit status: 0 when the camera would install the file (and, with --pubkey,\n"
    "the signature verifies), 1 when it would refuse it, 2 when the file cannot\n"
    "be read or is no upgrade file.",
    {{"--pubkey", "KEY", "check the signature against this public key"},
     {"--json", nullptr, "print the report as JSON"},
     {"--verbose", nullptr, "the raw numbers too: types, offsets, digests, addresses"}}};

// Formats with a 0x prefix and at least eight lowercase hexadecimal digits, zero-padded, so 0x1a2b
// gives "0x00001a2b". A value wider than 32 bits prints more digits, and the 24-byte buffer still
// holds all sixteen. It is used for board identifiers in JSON and verbose output, and for verbose
// flash addresses and package offsets.
std::string Hex32(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

// This is the word that follows an md5 in the verbose lines: "ok" when the digest matched and
// "bad" when it did not.
const char *DigestWord(bool ok) {
    return ok ? "ok" : "bad";
}

// The result means something only when asked is true, that is, when --pubkey was given and
// verified. Otherwise it keeps UPDATE_SIGN_NOT_CONFIGURED, and Refusal and both printers ignore
// it.
struct Signature {
    bool asked = false;
    UpdateSignResult result = UPDATE_SIGN_NOT_CONFIGURED;
};

// Why a camera (with the key given, when one was) would refuse the file;
// empty when it would install it. The signature is checked first, so its
// failure is the reason given.
std::string Refusal(const UpgradeFileReport &r, const Signature &sig) {
    // The prefix makes clear that the refusal comes from the key given, not from the file's own
    // content. Without --pubkey, the report's own refusal is returned as it is.
    if (sig.asked && sig.result != UPDATE_SIGN_VERIFIED)
        return std::string("a camera with this key would refuse it: ") + updateSign_ResultText(sig.result);
    return r.refusal;
}

// Builds the --json object from the same report and signature as the text output. It always
// carries the raw numbers (offsets, digests, header fields), because --verbose has no effect on
// it. Sizes and offsets are stored as doubles.
JsonPtr ReportJson(const std::string &path, const UpgradeFileReport &r, const Signature &sig) {
    JsonPtr out = NewObject();
    CommonJson *o = out.get();
    SetText(o, "file", path);
    SetText(o, "format", UpgradeFile_FormatName(r.format));
    SetDouble(o, "size", static_cast<double>(r.fileSize));
    JsonPtr boards = NewArray();
    for (uint32_t b : r.boards)
        Append(boards.get(),
               JsonPtr(Common_Json_New(nullptr, COMMON_JSON_STRING, Hex32(b).c_str(), 0, 0)));
    SetNode(o, "boards", std::move(boards));
    // An RPUF report gives header fields and parts. Every other format is written as BUPF, with a
    // type mark, the reset flag and packages.
    if (r.format == UpgradeFormat::kRpuf) {
        SetInt(o, "header/length", static_cast<int>(r.headerLength));
        SetText(o, "header/md5", r.headerMd5);
        SetBool(o, "header/digestOk", r.headerDigestOk);
        JsonPtr parts = NewArray();
        for (const UpgradeFilePart &p : r.parts) {
            JsonPtr item = NewObject();
            SetDouble(item.get(), "fileOffset", static_cast<double>(p.fileOffset));
            SetDouble(item.get(), "dataBytes", static_cast<double>(p.dataBytes));
            SetDouble(item.get(), "flashAddress", static_cast<double>(p.flashAddress));
            SetDouble(item.get(), "eraseBytes", static_cast<double>(p.eraseBytes));
            SetText(item.get(), "md5", p.md5);
            SetBool(item.get(), "digestOk", p.digestOk);
            SetText(item.get(), "what", UpgradeFile_Describe(p));
            Append(parts.get(), std::move(item));
        }
        SetNode(o, "parts", std::move(parts));
    } else {
        SetDouble(o, "typeMark", r.typeMark);
        SetBool(o, "reset", r.reset);
        JsonPtr packages = NewArray();
        for (const UpgradeFilePackage &p : r.packages) {
            JsonPtr item = NewObject();
            SetDouble(item.get(), "offset", p.offset);
            SetDouble(item.get(), "type", p.type);
            SetDouble(item.get(), "payloadLength", p.payloadLength);
            SetText(item.get(), "md5", p.md5);
            // digestOk is null, not false, when the package's digest was never checked. This lets
            // a reader tell "not checked" apart from "bad", as the text output does.
            if (p.digestChecked)
                SetBool(item.get(), "digestOk", p.digestOk);
            else
                SetNull(item.get(), "digestOk");
            if (!p.name.empty()) SetText(item.get(), "name", p.name);
            SetText(item.get(), "target", p.target);
            SetText(item.get(), "what", UpgradeFile_Describe(p));
            SetBool(item.get(), "skipped", p.skipped);
            Append(packages.get(), std::move(item));
        }
        SetNode(o, "packages", std::move(packages));
    }
    SetBool(o, "manifest/present", r.manifest.present);
    // The manifest fields appear only when the manifest parsed. A manifest that is present but
    // cannot be parsed gives "problem". An absent one leaves only present=false. minVersion, build
    // and buildDate are omitted when empty or zero, and zero counts as no build number.
    if (r.manifest.ok) {
        const FirmwareManifest &m = r.manifest.fields;
        SetText(o, "manifest/version", m.version);
        if (!m.minVersion.empty()) SetText(o, "manifest/minVersion", m.minVersion);
        if (m.build != 0) SetDouble(o, "manifest/build", m.build);
        if (!m.buildDate.empty()) SetText(o, "manifest/buildDate", m.buildDate);
        SetBool(o, "manifest/allowDowngrade", m.allowDowngrade);
        JsonPtr list = NewArray();
        for (uint32_t b : m.boards)
            Append(list.get(), JsonPtr(Common_Json_New(nullptr, COMMON_JSON_STRING, Hex32(b).c_str(), 0, 0)));
        SetNode(o, "manifest/boards", std::move(list));
    } else if (r.manifest.present) {
        SetText(o, "manifest/problem", r.manifest.problem);
    }
    SetBool(o, "trailer/present", r.trailer.present);
    SetText(o, "trailer/state", r.trailer.state);
    // The key identifier and the signed length are written only when the trailer names a key. A
    // trailer in any other state gives only its state text.
    if (!r.trailer.keyId.empty()) {
        SetText(o, "trailer/keyId", r.trailer.keyId);
        SetDouble(o, "trailer/signedLength", static_cast<double>(r.trailer.signedLength));
    }
    // These two fields exist only with --pubkey. Without it, JSON readers find no verified key
    // rather than a false one.
    if (sig.asked) {
        SetBool(o, "trailer/verified", sig.result == UPDATE_SIGN_VERIFIED);
        SetText(o, "trailer/check", updateSign_ResultText(sig.result));
    }
    // installable comes from the same Refusal call that Run uses for its exit status, so the JSON
    // and the exit status always agree.
    const std::string refusal = Refusal(r, sig);
    SetBool(o, "installable", refusal.empty());
    if (!refusal.empty()) SetText(o, "refusal", refusal);
    return out;
}

// Prints the short board form: uppercase hexadecimal, at least four digits, no prefix. For
// example, 0x1a2b gives "1A2B" and 0xc0 gives "00C0".
std::string BoardText(uint32_t board) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X", board);
    return text;
}

// Non-verbose output gives "1A2B, 00C0". Verbose output gives "0x00001a2b 0x000000c0". An empty
// list prints "(none)" instead of a blank.
std::string BoardList(const std::vector<uint32_t> &boards, bool verbose) {
    std::string out;
    for (uint32_t b : boards) {
        if (!out.empty()) out += verbose ? " " : ", ";
        out += verbose ? Hex32(b) : BoardText(b);
    }
    return out.empty() ? "(none)" : out;
}

// Covers three cases: no manifest, a manifest that cannot be parsed (its problem is shown and
// nothing else), and a parsed one with its version, requirement and downgrade rule.
void PrintManifest(const UpgradeFileReport &r, bool verbose) {
    const UpgradeFileManifest &m = r.manifest;
    if (!m.present) {
        std::printf("firmware:  not named (the file has no version manifest)\n");
        return;
    }
    if (!m.ok) {
        std::printf("firmware:  version manifest %s\n", m.problem.c_str());
        return;
    }
    std::printf("firmware:  %s\n", UpgradeFile_VersionText(r).c_str());
    if (!m.fields.minVersion.empty())
        std::printf("requires:  a camera running %s or later\n", m.fields.minVersion.c_str());
    std::printf("downgrade: %s\n", m.fields.allowDowngrade ? "allowed, also over newer firmware"
                                                           : "refused by cameras that run newer firmware");
    // The manifest's boards are shown only in verbose mode or when they differ from the file's own
    // boards. The vector comparison also counts a different order or a duplicate as a difference.
    if (verbose || m.fields.boards != r.boards)
        std::printf("manifest boards: %s\n", BoardList(m.fields.boards, verbose).c_str());
}

void PrintText(const std::string &path, const UpgradeFileReport &r, const Signature &sig, bool verbose) {
    std::printf("file:      %s (%s)\n", path.c_str(),
                verbose ? (std::to_string(r.fileSize) + " bytes").c_str() : UpgradeFile_Size(r.fileSize).c_str());
    std::printf("format:    %s\n", r.format == UpgradeFormat::kRpuf ? "RPUF raw partition image"
                                                                    : "BUPF package file");
    PrintManifest(r, verbose);
    std::printf("boards:    %s\n", BoardList(r.boards, verbose).c_str());
    if (r.format == UpgradeFormat::kRpuf) {
        // The header line needs both --verbose and a known header digest.
        if (verbose && !r.headerMd5.empty())
            std::printf("header:    %u bytes, md5 %s %s\n", r.headerLength, r.headerMd5.c_str(),
                        DigestWord(r.headerDigestOk));
        for (size_t i = 0; i < r.parts.size(); ++i) {
            const UpgradeFilePart &p = r.parts[i];
            // Parts are numbered from 0. A digest mismatch is flagged even without --verbose.
            std::printf("part %zu:    %s%s\n", i, UpgradeFile_Describe(p).c_str(),
                        p.digestOk ? "" : " [digest does not match]");
            if (verbose)
                std::printf("           flash %s: erase %llu, write %llu bytes from file offset %llu; md5 %s %s\n",
                            Hex32(p.flashAddress).c_str(), static_cast<unsigned long long>(p.eraseBytes),
                            static_cast<unsigned long long>(p.dataBytes),
                            static_cast<unsigned long long>(p.fileOffset), p.md5.c_str(), DigestWord(p.digestOk));
        }
    } else {
        if (verbose) std::printf("type mark: 0x%x\n", r.typeMark);
        for (size_t i = 0; i < r.packages.size(); ++i) {
            const UpgradeFilePackage &p = r.packages[i];
            std::printf("package %zu: %s%s\n", i, UpgradeFile_Describe(p).c_str(),
                        p.digestChecked && !p.digestOk ? " [digest does not match]" : "");
            if (verbose)
                std::printf("           type %u, %u bytes at %s; md5 %s %s -> %s%s\n", p.type, p.payloadLength,
                            Hex32(p.offset).c_str(), p.md5.c_str(),
                            p.digestChecked ? DigestWord(p.digestOk) : "not checked", p.target.c_str(),
                            p.skipped ? " [passed over]" : "");
        }
        std::printf("settings:  %s\n", r.reset ? "wiped after the install" : "kept");
    }
    // There are four forms: no trailer; a trailer that names no key (its state only); verbose key
    // details; and a short form that adds the trailer state only when it is not "ok".
    if (!r.trailer.present) {
        std::printf("signature: none\n");
    } else if (r.trailer.keyId.empty()) {
        std::printf("signature: trailer %s\n", r.trailer.state.c_str());
    } else if (verbose) {
        std::printf("signature: key %s, %llu bytes signed, trailer %s\n", r.trailer.keyId.c_str(),
                    static_cast<unsigned long long>(r.trailer.signedLength), r.trailer.state.c_str());
    } else {
        std::printf("signature: by key %s%s\n", r.trailer.keyId.c_str(),
                    r.trailer.state == "ok" ? "" : (", trailer " + r.trailer.state).c_str());
    }
    if (sig.asked) std::printf("check:     %s\n", updateSign_ResultText(sig.result));
    const std::string refusal = Refusal(r, sig);
    if (refusal.empty()) {
        // The board caveat is printed because Refusal knows nothing of the camera's own board, so
        // "install" here means "if the board matches".
        std::printf("result:    the camera would install this file (if its board is listed)\n");
    } else {
        std::printf("result:    refused: %s\n", refusal.c_str());
    }
}

// Exactly one FILE is accepted. The key is loaded before the file is inspected, so a bad key fails
// as a usage error before any reading is done. The signature is checked only when a key was given,
// and the exit status comes from Refusal, so it matches the printed result.
int Run(const Args &args) {
    if (args.Positional().size() != 1)
        return Fail(kExitUsage, "inspect takes one FILE (see tidectl inspect --help)");
    const std::string path = args.Positional()[0];
    Signature sig;
    UpdateSignKeys keys;
    std::string error;
    if (const auto key = args.Get("--pubkey")) {
        if (!SignKey_LoadPublic(*key, &keys, &error)) return Fail(kExitUsage, error);
        sig.asked = true;
    }
    UpgradeFileReport report;
    if (!UpgradeFile_Inspect(path.c_str(), &report, &error)) return Fail(kExitUsage, error);
    // Verification opens the file again by its path, separately from the inspection above.
    if (sig.asked) sig.result = UpgradeFile_Verify(path, keys);
    if (args.Has("--json")) {
        JsonPtr out = ReportJson(path, report, sig);
        std::printf("%s\n", PrintJson(out.get(), true).c_str());
    } else {
        PrintText(path, report, sig, args.Has("--verbose"));
    }
    return Refusal(report, sig).empty() ? kExitOk : kExitFailed;
}

}  // namespace

// Binds the help text to Run, under the command name "inspect".
const Command kInspectCommand{&kSpec, Run};

}  // namespace tidectl
