/*
 * Upgrades many cameras in one run. It discovers the cameras, including those that answer only
 * capabilities, and picks the wanted ones with SelectFleet, leaving out any that share an address.
 * For the built-in source it serves the file from one TFTP and/or FTP server per local address.
 * Worker threads claim camera indexes from a shared counter, run CameraUpgrade on each, and report
 * into the FleetBoard. Meanwhile the main thread watches for Ctrl-C and writes an early report
 * once. At the end, every camera named by the command, including left-out and silent ones, goes
 * into the table and the report.
 */
#include "tidectl/commands/fleet_upgrade.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include "tidectl/cameras/camera_request.h"
#include "tidectl/cameras/wire.h"
#include "tidectl/servers/ftp_server.h"
#include "tidectl/servers/tftp_server.h"
#include "tidectl/stop.h"
#include "tidectl/view/fleet_board.h"
#include "tidectl/view/progress_view.h"

namespace tidectl {

namespace {

std::string Cell(const std::string &text) { return text.empty() ? "-" : text; }

// The main thread's wait between checks for Ctrl-C and for workers finishing.
constexpr int kStopSnapshotPollMs = 100;  // how soon a report follows Ctrl-C

// The outcome line without the serial number the one-camera upgrade puts
// in front of it.
std::string LineText(const UpgradeOutcome &o) {
    // Example: serial "A1" and line "A1: timed out" give "timed out". A line without that prefix
    // is cut after its first ": ", and a line with no ": " is kept whole.
    const std::string prefix = o.serial + ": ";
    if (!o.serial.empty() && o.line.rfind(prefix, 0) == 0) return o.line.substr(prefix.size());
    const size_t colon = o.line.find(": ");
    return colon == std::string::npos ? o.line : o.line.substr(colon + 2);
}

// The table's outcome column and a camera's last line: the outcome, and
// why when it has a reason.
std::string OutcomeCell(const FleetEntry &e) {
    // An outcome with an empty reason prints alone. Otherwise the reason follows after ": ".
    return e.reason.empty() ? OutcomeText(e.outcome) : std::string(OutcomeText(e.outcome)) + ": " + e.reason;
}

bool MatchesWanted(const Camera &cam, const FleetWanted &w) {
    // A wanted entry with neither serial nor MAC matches no camera. When both are given, both must
    // match.
    if (w.serial.empty() && w.mac.empty()) return false;
    if (!w.serial.empty() && cam.serial != w.serial) return false;
    return w.mac.empty() || Matches(cam, CameraName{w.mac, true});
}

std::string WhatOf(const FleetWanted &w) {
    if (!w.serial.empty() && !w.mac.empty()) return "serial number and MAC";
    return w.serial.empty() ? "MAC" : "serial number";
}

// A camera as discovery knows it: its wired address, then its wireless one.
FleetEntry EntryOf(const Camera &cam) {
    // The wired address comes first, so the table's ADDRESS NOW column shows it. The Wi-Fi address
    // is added only when it is non-empty and differs from the wired one.
    FleetEntry e;
    e.serial = cam.serial;
    e.mac = cam.mac;
    if (!cam.ip.empty()) e.addresses.push_back(cam.ip);
    if (std::optional<std::string> wifi = TextAt(cam.record.get(), "Wifi/Ipv4"); wifi && !wifi->empty() && *wifi != cam.ip)
        e.addresses.push_back(*wifi);
    e.oldVersion = cam.version;
    return e;
}

void PrintTable(const std::vector<FleetEntry> &entries) {
    std::printf("\n%-20s %-15s %-12s %-12s %7s  %s\n", "CAMERA", "ADDRESS NOW", "OLD VERSION", "NEW VERSION", "TIME", "OUTCOME");
    for (const FleetEntry &e : entries) {
        char time[16];
        // TIME shows "-" for a camera whose upgrade never started and for one already up to date.
        if (e.startedMs == 0 || e.outcome == FleetOutcome::kUpToDate)
            std::snprintf(time, sizeof time, "-");
        else
            std::snprintf(time, sizeof time, "%.1fs", e.seconds);
        // A camera without a serial is shown by its MAC.
        const std::string who = e.serial.empty() ? e.mac : e.serial;
        std::printf("%-20s %-15s %-12s %-12s %7s  %s\n", Cell(who).c_str(),
                    Cell(e.addresses.empty() ? "" : e.addresses[0]).c_str(), Cell(e.oldVersion).c_str(),
                    Cell(e.newVersion).c_str(), time, OutcomeCell(e).c_str());
    }
}

// Every camera of the command: those upgraded (or not) in discovery's
// order, then those left out, then the silent ones.
std::vector<FleetEntry> AllEntries(std::vector<FleetEntry> ran, const FleetSelection &selection) {
    // The entries are taken by value and appended to, so the caller's list is unchanged.
    for (const FleetSelection::LeftOut &l : selection.leftOut) {
        FleetEntry e = EntryOf(*l.camera);
        e.outcome = FleetOutcome::kLeftOut;
        e.reason = l.why;
        ran.push_back(std::move(e));
    }
    for (const FleetWanted &w : selection.silent) {
        FleetEntry e;
        e.serial = w.serial;
        e.mac = w.mac;
        e.outcome = FleetOutcome::kSilent;
        e.reason = "no camera with this " + WhatOf(w) + " answered discovery";
        ran.push_back(std::move(e));
    }
    return ran;
}

}  // namespace

FleetWanted WantedOfName(const std::string &name) {
    const CameraName parsed = ParseCameraName(name);
    FleetWanted w;
    (parsed.isMac ? w.mac : w.serial) = name;
    return w;
}

std::vector<FleetWanted> RetryTargets(const std::vector<FleetEntry> &report) {
    std::vector<FleetWanted> out;
    for (const FleetEntry &e : report) {
        // Only outcomes that RetryWorthy accepts are kept, and only for entries with a serial or a
        // MAC.
        if (!RetryWorthy(e.outcome) || (e.serial.empty() && e.mac.empty())) continue;
        // A camera reported twice yields one target. Two entries are the same when their serials
        // are equal and their MACs are both empty or SameMac.
        const bool seen = std::any_of(out.begin(), out.end(), [&](const FleetWanted &w) {
            return w.serial == e.serial && w.mac.empty() == e.mac.empty() && (w.mac.empty() || SameMac(w.mac, e.mac));
        });
        if (!seen) out.push_back({e.serial, e.mac});
    }
    return out;
}

FleetSelection SelectFleet(const std::vector<Camera> &found, const std::vector<std::string> &names, bool all) {
    std::vector<FleetWanted> wanted;
    for (const std::string &name : names) wanted.push_back(WantedOfName(name));
    return SelectFleet(found, wanted, all);
}

FleetSelection SelectFleet(const std::vector<Camera> &found, const std::vector<FleetWanted> &wanted, bool all) {
    FleetSelection out;
    // With `all`, every camera starts chosen. Each wanted entry marks every camera it matches, so
    // one name can pick several cameras.
    std::vector<bool> chosen(found.size(), all);
    for (const FleetWanted &w : wanted) {
        bool matched = false;
        for (size_t i = 0; i < found.size(); ++i) {
            if (!MatchesWanted(found[i], w)) continue;
            chosen[i] = true;
            matched = true;
        }
        // A wanted entry that matched nothing becomes silent, and it also yields a problem line.
        if (matched) continue;
        out.silent.push_back(w);
        out.problems.push_back(w.Name() + ": no camera with this " + WhatOf(w) + " answered discovery");
    }
    for (size_t i = 0; i < found.size(); ++i) {
        if (!chosen[i]) continue;
        std::vector<std::string> sharing;
        for (size_t j = 0; j < found.size(); ++j)
            if (j != i && !found[i].ip.empty() && found[j].ip == found[i].ip) sharing.push_back(found[j].serial);
        if (sharing.empty()) {
            out.picked.push_back(&found[i]);
            continue;
        }
        std::string others;
        for (const std::string &s : sharing) {
            if (!others.empty()) others += ", ";
            // A sharing camera without a serial is shown as "-".
            others += Cell(s);
        }
        std::string why = "shares address " + found[i].ip + " with " + others +
                          "; give each camera its own address first (tidectl assign-ips)";
        out.problems.push_back(Cell(found[i].serial) + ": " + why);
        out.leftOut.push_back({&found[i], std::move(why)});
    }
    return out;
}

int RunFleetUpgrade(const UpgradeFile &file, const FleetRequest &request) {
    DiscoverOptions d;
    d.iface = request.base.iface;
    std::vector<Camera> found;
    std::string error;
    // Cameras whose services were left stopped for an upgrade answer only
    // their capabilities; they are upgraded like the others. Both rounds
    // run at once: each waits out its whole time for the cameras that
    // answer late, and one after the other they doubled that wait.
    DiscoverOptions caps = d;
    caps.uri = kCapabilitiesUri;
    std::vector<Camera> stopped;
    std::string capsError;
    bool capsOk = false;
    // The capabilities round writes only stopped, capsError and capsOk, and those are read only
    // after the join below.
    std::thread capsRound([&] { capsOk = Discover(caps, &stopped, &capsError); });
    const bool foundOk = Discover(d, &found, &error);
    capsRound.join();
    // A failed main discovery ends the run, even if the capabilities round found cameras.
    if (!foundOk) return Fail(kExitNoAnswer, error);
    if (capsOk) {
        for (Camera &cam : stopped) {
            // Stopped cameras are merged by serial. Each new one is announced on stderr and is
            // then upgraded like the others.
            const bool known = std::any_of(found.begin(), found.end(), [&](const Camera &c) { return c.serial == cam.serial; });
            if (known || cam.serial.empty()) continue;
            std::fprintf(stderr, "tidectl: %s: found with its services stopped for an upgrade\n", cam.serial.c_str());
            found.push_back(std::move(cam));
        }
    }
    FleetSelection selection = SelectFleet(found, request.wanted, request.all);
    // Problems, such as silent names and shared addresses, go to stderr before any upgrade begins.
    for (const std::string &p : selection.problems) std::fprintf(stderr, "tidectl: %s\n", p.c_str());
    const size_t n = selection.picked.size();
    // Nobody of the command vanishes: the table and the report hold the
    // silent and the left-out cameras even when none is left to upgrade.
    auto finish = [&](const std::vector<FleetEntry> &ran, const FleetTally &tally, int status) {
        const std::vector<FleetEntry> entries = AllEntries(ran, selection);
        if (!entries.empty()) PrintTable(entries);
        std::printf("%s\n", OverallLine(tally).c_str());
        std::fflush(stdout);
        if (!request.reportPath.empty()) {
            std::string why;
            if (!WriteReport(request.reportPath, entries, &why)) {
                Fail(kExitFailed, "no report: " + why);
                if (status == kExitOk) status = kExitFailed;
            }
        }
        return status;
    };
    // With nothing to upgrade, the status is no-answer when discovery found no camera and failure
    // otherwise. Even then, the table and report still list the silent and left-out cameras.
    if (n == 0) {
        Fail(found.empty() ? kExitNoAnswer : kExitFailed, "no camera to upgrade");
        FleetTally tally;
        tally.leftOut = selection.leftOut.size();
        tally.silent = selection.silent.size();
        tally.total = tally.leftOut + tally.silent;
        return finish({}, tally, found.empty() ? kExitNoAnswer : kExitFailed);
    }

    // One built-in server of each protocol per address of this PC that the
    // cameras are reached from (one, on a single LAN), each with the file
    // open once and serving those cameras only; each camera takes FTP or
    // TFTP by what it offers.
    struct Servers {
        // Each Servers entry holds one local address's configs, which collect the cameras it
        // serves, along with the servers started from them.
        TftpServer::Config tftpConfig;
        FtpServer::Config ftpConfig;
        std::unique_ptr<TftpServer> tftp;
        std::unique_ptr<FtpServer> ftp;
    };
    const bool builtIn = request.base.source.kind == UpgradeSource::Kind::kBuiltIn;
    // The via option rules out one protocol: kFtp means no TFTP server, and kTftp means no FTP
    // server.
    const bool wantTftp = builtIn && request.base.via != UpgradeVia::kFtp;
    const bool wantFtp = builtIn && request.base.via != UpgradeVia::kTftp;
    std::vector<Target> targets;
    std::map<uint32_t, Servers> servers;
    std::vector<uint32_t> localOf(n, 0);
    std::vector<FleetEntry> entries;
    for (size_t i = 0; i < n; ++i) {
        const Camera &cam = *selection.picked[i];
        targets.push_back(TargetOf(cam, ParseCameraName(cam.serial)));
        entries.push_back(EntryOf(cam));
        if (!builtIn) continue;
        in_addr local{};
        // Every camera needs a local address to serve the file from. If one is missing, the run
        // ends before any server starts.
        if (!LocalAddressFor(targets[i].iface, targets[i].from, &local))
            return Fail(kExitFailed, "interface " + targets[i].iface + " has no IPv4 address to serve the file from");
        // Cameras reached from the same local address share one Servers entry, and each adds its
        // own address to the peer lists.
        Servers &at = servers[local.s_addr];
        at.tftpConfig.path = at.ftpConfig.path = file.path;
        at.tftpConfig.name = at.ftpConfig.name = file.name;
        at.tftpConfig.address = at.ftpConfig.address = local;
        at.tftpConfig.peers.push_back(targets[i].from);
        at.ftpConfig.peers.push_back(targets[i].from);
        localOf[i] = local.s_addr;
    }
    for (auto &[address, at] : servers) {
        if (wantTftp) {
            at.tftp = std::make_unique<TftpServer>();
            if (!at.tftp->Start(at.tftpConfig, &error)) return Fail(kExitFailed, "cannot serve the file: " + error);
            // The served size must equal the size already checked, which catches a file that
            // changed in between.
            if (at.tftp->size() != file.size) return Fail(kExitFailed, file.path + " changed since it was checked");
        }
        if (wantFtp) {
            // Each FTP server gets its own user and password.
            if (!MakeFtpCredentials(&at.ftpConfig.user, &at.ftpConfig.password))
                return Fail(kExitFailed, "no random numbers for the FTP password");
            at.ftp = std::make_unique<FtpServer>();
            if (!at.ftp->Start(at.ftpConfig, &error)) return Fail(kExitFailed, "cannot serve the file: " + error);
            if (at.ftp->size() != file.size) return Fail(kExitFailed, file.path + " changed since it was checked");
        }
    }
    // No more workers start than there are cameras.
    const int parallel = std::min<int>(request.parallel, static_cast<int>(n));
    std::printf("upgrading %zu camera%s, %d at once\n", n, n == 1 ? "" : "s", parallel);
    std::fflush(stdout);

    // The board draws live rows only when stdout is a terminal.
    FleetBoard board(stdout, isatty(STDOUT_FILENO) != 0, entries, selection.leftOut.size(), selection.silent.size());
    std::atomic<size_t> next{0};
    std::atomic<int> working{parallel};
    auto work = [&]() {
        // Each fetch-increment of next claims a distinct index. A worker stops at the first index
        // that is n or more.
        for (size_t i = next++; i < n; i = next++) {
            const Camera &cam = *selection.picked[i];
            // The worker fills a copy of the prepared entry and hands the result to the board
            // through End.
            FleetEntry entry = entries[i];
            // Once Ctrl-C has come, the remaining cameras are marked interrupted without being
            // contacted.
            if (StopRequested()) {
                entry.outcome = FleetOutcome::kInterrupted;
                entry.reason = "not begun when the fleet was stopped (Ctrl-C)";
                board.End(i, entry, OutcomeCell(entry));
                continue;
            }
            board.Begin(i);
            // Unless forced, a camera whose version PlanVersions finds up to date is recorded as
            // such and not upgraded.
            if (!request.base.force && PlanVersions(file.report, cam.version).kind == VersionPlan::Kind::kUpToDate) {
                entry.newVersion = cam.version;
                entry.outcome = FleetOutcome::kUpToDate;
                board.End(i, entry, OutcomeCell(entry));
                continue;
            }
            UpgradeOptions options = request.base;
            options.camera = cam.serial;
            options.iface = targets[i].iface;
            if (builtIn) {
                // The camera uses the servers for the local address it is reached from. A null
                // pointer means that protocol is not served.
                options.tftpServer = servers[localOf[i]].tftp.get();
                options.ftpServer = servers[localOf[i]].ftp.get();
            }
            const int64_t start = NowMs();
            // Progress from this upgrade updates row i of the board.
            CameraUpgrade upgrade(file, options, [&board, i](const UpgradeProgress &p) { board.Show(i, p); });
            UpgradeOutcome outcome = upgrade.Run();
            entry.seconds = static_cast<double>(NowMs() - start) / 1000.0;
            if (!outcome.oldVersion.empty()) entry.oldVersion = outcome.oldVersion;
            entry.newVersion = outcome.newVersion;
            // The address it came back on, which a temporary one would not be.
            if (!outcome.address.empty() && (entry.addresses.empty() || entry.addresses[0] != outcome.address)) {
                if (entry.addresses.empty()) entry.addresses.push_back(outcome.address);
                else entry.addresses[0] = outcome.address;
            }
            if (outcome.status == kExitOk) {
                entry.outcome = FleetOutcome::kUpgraded;
            } else {
                // A cancelled upgrade counts as interrupted, and one refused before it began
                // counts as left out. Any other failure counts as failed, with the reason taken
                // from the outcome line.
                entry.outcome = outcome.status == kExitCancelled ? FleetOutcome::kInterrupted
                                : outcome.refusedBefore          ? FleetOutcome::kLeftOut
                                                                 : FleetOutcome::kFailed;
                entry.reason = LineText(outcome);
            }
            board.End(i, entry, OutcomeCell(entry));
        }
        // The main loop below waits for this count to reach zero.
        --working;
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w) workers.emplace_back(work);
    // A report of where the fleet stood as soon as Ctrl-C comes, in case a
    // second one ends the tool before the cameras' jobs are cancelled.
    bool toldStop = false;
    // While the workers run, the main thread checks every 100 ms. After Ctrl-C it writes the
    // board's snapshot to the report path once.
    while (working.load() > 0) {
        if (!toldStop && StopRequested()) {
            toldStop = true;
            std::string why;
            if (!request.reportPath.empty() && !WriteReport(request.reportPath, AllEntries(board.Snapshot(), selection), &why))
                Fail(kExitFailed, "no report: " + why);
        }
        ::poll(nullptr, 0, kStopSnapshotPollMs);
    }
    for (std::thread &t : workers) t.join();
    // The servers are stopped only after every worker has joined, so no upgrade loses its file
    // mid-transfer.
    for (auto &[address, at] : servers) {
        if (at.tftp) at.tftp->Stop();
        if (at.ftp) at.ftp->Stop();
    }

    const FleetTally tally = board.Tally();
    // Success requires the tally's done count to equal its total. A stop request overrides both
    // cases with the cancelled status.
    int status = tally.Done() == tally.total ? kExitOk : kExitFailed;
    if (StopRequested()) status = kExitCancelled;
    // The final table and report come from the board's snapshot, not from the worker copies.
    return finish(board.Snapshot(), tally, status);
}

}  // namespace tidectl
