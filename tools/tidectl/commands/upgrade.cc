// tidectl upgrade: one camera upgraded with one file, served by the
// tool's own FTP or TFTP server unless --server names another.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tidectl/cameras/request_sign.h"
#include "tidectl/commands/commands.h"
#include "tidectl/commands/fleet_upgrade.h"
#include "tidectl/stop.h"
#include "tidectl/upgrade/camera_upgrade.h"
#include "tidectl/view/fleet_report.h"
#include "tidectl/view/progress_view.h"

namespace tidectl {

namespace {

constexpr const char *kFtpUserEnv = "TIDECTL_FTP_USER";
constexpr const char *kFtpPasswordEnv = "TIDECTL_FTP_PASSWORD";

// The long help promises that a wrong file or command line stops everything before a camera is
// contacted; Run checks all options and the file before any fleet run or upgrade starts.
const CommandSpec kSpec{
    "upgrade",
    "CAMERA FILE [options]\n       tidectl upgrade CAMERA... FILE | --all FILE | --retry-failed REPORT FILE\n"
    "                       [--parallel K] [--report FILE] [options]",
    "Upgrade a camera's firmware (or several cameras') with an RPUF or BUPF file.",
    "The file is checked and its MD5 digest taken before anything is sent. The\n"
    "camera (serial number or MAC) is found by discovery, prepared (its other\n"
    "services stop) and started on a job that fetches the file from this tool's\n"
    "own server, bound to the address of the interface that reaches the\n"
    "camera, on a port of its own: FTP when the camera offers it (its transfer\n"
    "modes), with a user and password made for this run alone and never\n"
    "printed, TFTP otherwise or with --via tftp. Only the cameras being\n"
    "upgraded are served. The job is followed to its end (a bar on a terminal,\n"
    "plain lines otherwise; during the transfer the bytes the camera\n"
    "acknowledged and their rate); then the camera reboots, is found again by\n"
    "its serial number, and the version it now runs is reported.\n"
    "\n"
    "--server points the camera at another server holding the same file:\n"
    "  tftp://HOST[:PORT]/PATH    ftp://HOST[:PORT]/PATH\n"
    "The FTP user and password come from --ftp-user and --ftp-password, or from\n"
    "the environment (TIDECTL_FTP_USER, TIDECTL_FTP_PASSWORD; the environment\n"
    "keeps the password out of the PC's process list). They are never printed.\n"
    "\n"
    "Before anything is stopped the camera is asked what it checks (its board,\n"
    "its signing keys and whether it requires signed files, its free room) and\n"
    "the file is checked against that: a file it would refuse is refused here,\n"
    "and the camera's services keep running. A camera whose address lasts only\n"
    "until it restarts is named in a warning.\n"
    "\n"
    "When the file names its firmware version (its manifest, see tidectl pack),\n"
    "the versions are shown before anything is sent (\"SERIAL: 2.4.1 \u2192 2.6.0\"). A\n"
    "file older than the camera's firmware is not sent without --allow-downgrade\n"
    "(a camera that requires signatures also refuses it unless the file's\n"
    "manifest allows the downgrade), nor one whose minimum version is above the\n"
    "camera's without --force.\n"
    "\n"
    "Ctrl-C stops the transfer, cancels the camera's job and asks the camera to\n"
    "restart its services (with --keep-stopped they stay stopped for a new\n"
    "Start; the camera restarts them by itself after its grace period, ten\n"
    "minutes unless its settings say otherwise, or on tidectl restore).\n"
    "\n"
    "The last line is the outcome, \"SERIAL: upgraded to version V (was W) in N s,\n"
    "back on ADDRESS\" or \"SERIAL: failed in stage S (NAME): why [CODE]\", where\n"
    "CODE is the camera's reason (board, signature, damaged, flash, install,\n"
    "task, transfer, digest, space, busy, cancelled), \"cancelled ...\".\n"
    "\n"
    "With several cameras, or --all for every camera that answers discovery,\n"
    "K of them (--parallel, default 4) are upgraded at once, the same way, all\n"
    "fetching the file from one built-in server (one FTP and one TFTP server)\n"
    "that has it open once. Cameras that already run the file's version are\n"
    "left alone and listed as \"up to date\" unless --force is given. Each\n"
    "camera needs an address of its own (tidectl assign-ips). One progress line\n"
    "per camera, then a table: camera, address, old and new version, time and\n"
    "outcome. A camera that fails leaves the others going; the exit status is 0\n"
    "only when every camera was upgraded, else 1 (4 after Ctrl-C).\n"
    "While they run, an overall line (\"3 of 8 done, 2 running, 1 failed, 2\n"
    "waiting\") is kept current (printed when it changes when not on a\n"
    "terminal) and comes once more under the table. The table lists every\n"
    "camera of the command: upgraded, up to date, failed (with the camera's or\n"
    "the job's reason), left out (sharing an address, or refused by the PC's\n"
    "checks before anything was stopped, with why), silent (named but never\n"
    "answered discovery) and interrupted (waiting or running at Ctrl-C).\n"
    "\n"
    "--report FILE writes the same as FILE.json (an array of objects) or\n"
    "FILE.csv (a header line, RFC 4180): serial, mac, addresses, old_version,\n"
    "new_version, started (UTC, ISO 8601), seconds, outcome (upgraded,\n"
    "up_to_date, failed, left_out, silent, interrupted) and reason. It appears\n"
    "whole when the fleet ends, and after Ctrl-C at once.\n"
    "--retry-failed REPORT upgrades with FILE the cameras of a report (either\n"
    "format) that failed, were silent or were interrupted, each found by its\n"
    "serial number and MAC through discovery, never by the report's address.\n"
    "\n"
    "exit status: 0 upgraded (and back, unless --no-wait), 1 the camera refused\n"
    "or the job failed, 2 wrong command line or not an upgrade file (nothing was\n"
    "sent), 3 the camera did not answer, 4 cancelled by Ctrl-C, 5 the job\n"
    "finished but the camera did not come back after its reboot.",
    {{"--iface", "IF", "find the camera on this interface only"},
     {"--all", nullptr, "every camera that answers discovery"},
     {"--parallel", "K", "cameras upgraded at once (default 4, at most 64)"},
     {"--report", "FILE", "write every camera's outcome to FILE (.json or .csv)"},
     {"--retry-failed", "REPORT", "the failed, silent and interrupted cameras of REPORT"},
     {"--via", "ftp|tftp", "the built-in server's protocol (default: FTP when the camera offers it)"},
     {"--server", "URL", "the camera fetches from this server instead (tftp:// or ftp://)"},
     {"--ftp-user", "USER", "FTP user (or TIDECTL_FTP_USER)"},
     {"--ftp-password", "PASS", "FTP password (or TIDECTL_FTP_PASSWORD)"},
     {"--reboot-wait", "S", "seconds the camera waits before its reboot (6 to 20)"},
     {"--no-wait", nullptr, "end when the job finishes; do not wait for the reboot"},
     {"--keep-stopped", nullptr, "after Ctrl-C, leave the camera's services stopped"},
     {"--allow-downgrade", nullptr, "install a file older than the firmware the camera runs"},
     {"--force", nullptr, "also cameras up to date, and below the file's minimum version"},
     TIDECTL_KEY_OPTION}};

// Checks every option and the report's directory, picks the cameras (by name, --all or a report),
// checks the file, then hands a single camera to CameraUpgrade or several to RunFleetUpgrade.
int Run(const Args &args) {
    const std::vector<std::string> &words = args.Positional();
    const bool all = args.Has("--all");
    const std::optional<std::string> retry = args.Get("--retry-failed");
    const std::optional<std::string> report = args.Get("--report");
    if (all && retry) return Fail(kExitUsage, "--all and --retry-failed choose the cameras each; give one");
    // The FILE is always the last positional: with --all or --retry-failed it is the only one,
    // otherwise at least CAMERA and FILE are needed.
    if ((all || retry) ? words.size() != 1 : words.size() < 2)
        return Fail(kExitUsage, all     ? "--all takes the FILE alone (see tidectl upgrade --help)"
                                : retry ? "--retry-failed takes the FILE alone (see tidectl upgrade --help)"
                                        : "give a CAMERA and a FILE (see tidectl upgrade --help)");
    // Where the report goes is known good before anything starts.
    if (report && ReportFormatOf(*report) == ReportFormat::kNone)
        return Fail(kExitUsage, "--report " + *report + ": a report is a .json or a .csv file");
    // Only the report's directory is checked: "out/r.json" checks "out", "r.json" checks ".",
    // "/r.json" checks "/".
    if (report) {
        const size_t slash = report->rfind('/');
        const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : report->substr(0, slash));
        if (::access(dir.c_str(), W_OK) != 0)
            return Fail(kExitUsage, "--report " + *report + ": cannot write in " + dir + ": " + std::strerror(errno));
    }
    std::vector<FleetWanted> wanted;
    if (retry) {
        std::vector<FleetEntry> earlier;
        std::string why;
        if (!ReadReport(*retry, &earlier, &why)) return Fail(kExitUsage, "--retry-failed: " + why);
        // RetryTargets selects the report's failed, silent and interrupted cameras; an empty
        // result is refused on the next line.
        wanted = RetryTargets(earlier);
        if (wanted.empty())
            return Fail(kExitUsage, "--retry-failed: " + *retry + " names no camera that failed, was silent or was interrupted");
    } else if (!all) {
        // Every positional but the last is a camera name.
        for (auto it = words.begin(); it + 1 < words.end(); ++it) wanted.push_back(WantedOfName(*it));
    }
    // Fleet mode is chosen by any of these, even --parallel 1 with a single camera; only a plain
    // CAMERA FILE takes the single-camera path.
    const bool fleet = all || retry || report || words.size() > 2 || args.Has("--parallel");
    double parallel = 0;
    std::string parallelError;
    // --parallel is parsed and range-checked even on the single-camera path, so a bad value fails
    // either way.
    if (!args.Number("--parallel", kFleetDefaultParallel, &parallel, &parallelError)) return Fail(kExitUsage, parallelError);
    // Fractions are refused: 2.5 differs from its int cast 2.
    if (parallel < 1 || parallel > kFleetMaxParallel || parallel != static_cast<int>(parallel))
        return Fail(kExitUsage, "--parallel takes a whole number from 1 to " + std::to_string(kFleetMaxParallel));
    UpgradeOptions options;
    options.camera = words[0];
    options.iface = args.Get("--iface", "");
    options.waitForReboot = !args.Has("--no-wait");
    options.keepStopped = args.Has("--keep-stopped");
    options.allowDowngrade = args.Has("--allow-downgrade");
    options.force = args.Has("--force");
    std::string error;
    if (std::optional<std::string> url = args.Get("--server")) {
        if (!ParseUpgradeSource(*url, &options.source, &error)) return Fail(kExitUsage, error);
        if (options.source.kind == UpgradeSource::Kind::kFtp) {
            const char *user = std::getenv(kFtpUserEnv);
            const char *password = std::getenv(kFtpPasswordEnv);
            // The command line wins over the environment, the environment over empty.
            options.source.user = args.Get("--ftp-user", user ? user : "");
            options.source.password = args.Get("--ftp-password", password ? password : "");
            // User and password come together; both empty means anonymous FTP.
            if (options.source.user.empty() != options.source.password.empty())
                return Fail(kExitUsage, "give the FTP user and password together (or neither, for anonymous FTP)");
        }
    }
    if ((args.Has("--ftp-user") || args.Has("--ftp-password")) && options.source.kind != UpgradeSource::Kind::kFtp)
        return Fail(kExitUsage, "--ftp-user and --ftp-password go with --server ftp://...");
    // --via only chooses the protocol of the built-in server, so it is refused with --server.
    if (std::optional<std::string> via = args.Get("--via")) {
        if (options.source.kind != UpgradeSource::Kind::kBuiltIn)
            return Fail(kExitUsage, "--via chooses the built-in server's protocol; it does not go with --server");
        if (*via == "ftp") options.via = UpgradeVia::kFtp;
        else if (*via == "tftp") options.via = UpgradeVia::kTftp;
        else return Fail(kExitUsage, "--via takes ftp or tftp, not '" + *via + "'");
    }
    double rebootWait = 0;
    // Absent, the reboot wait is 0; the range check below applies only when --reboot-wait is
    // given.
    if (!args.Number("--reboot-wait", 0, &rebootWait, &error)) return Fail(kExitUsage, error);
    if (args.Has("--reboot-wait") && (rebootWait < kUpgradeRebootTimeMin || rebootWait > kUpgradeRebootTimeMax ||
                                      rebootWait != static_cast<int>(rebootWait)))
        return Fail(kExitUsage, "--reboot-wait takes whole seconds from 6 to 20");
    options.rebootTime = static_cast<int>(rebootWait);

    UpgradeFile file;
    // The file is checked and its digest taken before any camera is contacted; failure is a usage
    // error (exit 2).
    if (!CheckUpgradeFile(words.back(), &file, &error)) return Fail(kExitUsage, error);
    // Empty when the file names no version, printed as "not named".
    const std::string firmware = UpgradeFile_VersionText(file.report);
    std::printf("%s: %s file, %llu bytes, MD5 %s, firmware %s\n", file.path.c_str(),
                file.format == UpgradeFormat::kRpuf ? "RPUF" : "BUPF", static_cast<unsigned long long>(file.size),
                file.md5.c_str(), firmware.empty() ? "not named" : firmware.c_str());
    // Flushed so the file line comes before any progress output.
    std::fflush(stdout);

    if (fleet) {
        FleetRequest request;
        request.wanted = std::move(wanted);
        request.all = all;
        request.reportPath = report.value_or("");
        request.parallel = static_cast<int>(parallel);
        // The fleet run gets a copy of the single-camera options as every camera's base.
        request.base = options;
        return RunFleetUpgrade(file, request);
    }
    ProgressView view(stdout, isatty(STDOUT_FILENO) != 0, "");
    // Before anything is sent, the version plan is shown as a note ("2.4.1 → 2.6.0").
    options.onPlan = [&view](const VersionPlan &plan) { view.Note(plan.Arrow()); };
    CameraUpgrade upgrade(file, options, [&view](const UpgradeProgress &p) { view.Show(p); });
    // Runs the whole upgrade, feeding progress to the view through the callback given above.
    UpgradeOutcome outcome = upgrade.Run();
    // The view is closed before the outcome line, so that line is printed after the progress
    // display ends.
    view.Close();
    std::printf("%s\n", outcome.line.c_str());
    std::fflush(stdout);
    // The outcome's status is the exit status, following the codes in the help text.
    return outcome.status;
}

}  // namespace

// Binds the spec to Run so the command table can dispatch "upgrade".
const Command kUpgradeCommand{&kSpec, Run};

}  // namespace tidectl
