#include "tidectl/commands/fleet_upgrade.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tidectl/cameras/camera_request.h"
#include "tidectl/cameras/wire.h"
#include "tidectl/servers/ftp_server.h"
#include "tidectl/servers/tftp_server.h"
#include "tidectl/stop.h"
#include "tidectl/view/progress_view.h"

namespace tidectl {

namespace {

std::string Cell(const std::string &text) { return text.empty() ? "-" : text; }

// One line per camera: redrawn in place as a block on a terminal, else
// each camera's changes as lines of their own with its serial number in
// front (the one-camera view's rules for when a line is worth printing).
class FleetBoard {
public:
    FleetBoard(FILE *out, bool terminal, const std::vector<std::string> &who) : out_(out), terminal_(terminal), who_(who) {
        lines_.assign(who.size(), "waiting");
        for (const std::string &w : who) views_.push_back(std::make_unique<ProgressView>(out, false, w));
        width_ = 0;
        for (const std::string &w : who) width_ = std::max(width_, w.size());
        if (terminal_) Draw(true);
    }

    void Show(size_t i, const UpgradeProgress &p) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!terminal_) {
            views_[i]->Show(p);
            return;
        }
        lines_[i] = ProgressView::Describe(p);
        if (NowMs() - lastDraw_ >= kProgressRedrawMs) Draw(false);
    }

    void Done(size_t i, const std::string &text) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_[i] = text;
        if (terminal_) Draw(false);
        else std::fprintf(out_, "%s: %s\n", who_[i].c_str(), text.c_str());
        std::fflush(out_);
    }

private:
    void Draw(bool first) {
        if (!first) std::fprintf(out_, "\033[%zuA", lines_.size());
        for (size_t i = 0; i < lines_.size(); ++i)
            std::fprintf(out_, "\r\033[K%-*s  %s\n", static_cast<int>(width_), who_[i].c_str(), lines_[i].c_str());
        std::fflush(out_);
        lastDraw_ = NowMs();
    }

    FILE *out_;
    bool terminal_;
    std::vector<std::string> who_;
    std::vector<std::string> lines_;
    std::vector<std::unique_ptr<ProgressView>> views_;
    size_t width_;
    int64_t lastDraw_ = 0;
    std::mutex lock_;
};

struct Row {
    std::string serial, address, oldVersion, newVersion, outcome;
    double seconds = 0;
    int status = kExitOk;
    bool upToDate = false;  // left alone: it already runs the file's version
};

constexpr const char *kUpToDate = "up to date";

// The outcome line without the serial number the one-camera upgrade puts
// in front of it.
std::string OutcomeText(const UpgradeOutcome &o) {
    const std::string prefix = o.serial + ": ";
    if (!o.serial.empty() && o.line.rfind(prefix, 0) == 0) return o.line.substr(prefix.size());
    const size_t colon = o.line.find(": ");
    return colon == std::string::npos ? o.line : o.line.substr(colon + 2);
}

}  // namespace

FleetSelection SelectFleet(const std::vector<Camera> &found, const std::vector<std::string> &names, bool all) {
    FleetSelection out;
    std::vector<bool> chosen(found.size(), all);
    for (const std::string &name : names) {
        const CameraName wanted = ParseCameraName(name);
        bool matched = false;
        for (size_t i = 0; i < found.size(); ++i) {
            if (!Matches(found[i], wanted)) continue;
            chosen[i] = true;
            matched = true;
        }
        if (!matched) out.problems.push_back(name + ": no camera with this " + (wanted.isMac ? "MAC" : "serial number") +
                                             " answered discovery");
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
            others += Cell(s);
        }
        out.problems.push_back(Cell(found[i].serial) + ": shares address " + found[i].ip + " with " + others +
                               "; give each camera its own address first (tidectl assign-ips)");
    }
    return out;
}

int RunFleetUpgrade(const UpgradeFile &file, const FleetRequest &request) {
    DiscoverOptions d;
    d.iface = request.base.iface;
    std::vector<Camera> found;
    std::string error;
    if (!Discover(d, &found, &error)) return Fail(kExitNoAnswer, error);
    // Cameras whose services were left stopped for an upgrade answer only
    // their capabilities; they are upgraded like the others.
    d.uri = kCapabilitiesUri;
    std::vector<Camera> stopped;
    if (Discover(d, &stopped, &error)) {
        for (Camera &cam : stopped) {
            const bool known = std::any_of(found.begin(), found.end(), [&](const Camera &c) { return c.serial == cam.serial; });
            if (known || cam.serial.empty()) continue;
            std::fprintf(stderr, "tidectl: %s: found with its services stopped for an upgrade\n", cam.serial.c_str());
            found.push_back(std::move(cam));
        }
    }
    FleetSelection selection = SelectFleet(found, request.names, request.all);
    for (const std::string &p : selection.problems) std::fprintf(stderr, "tidectl: %s\n", p.c_str());
    if (selection.picked.empty())
        return Fail(found.empty() ? kExitNoAnswer : kExitFailed, "no camera to upgrade");
    const size_t n = selection.picked.size();

    // One built-in server of each protocol per address of this PC that the
    // cameras are reached from (one, on a single LAN), each with the file
    // open once and serving those cameras only; each camera takes FTP or
    // TFTP by what it offers.
    struct Servers {
        TftpServer::Config tftpConfig;
        FtpServer::Config ftpConfig;
        std::unique_ptr<TftpServer> tftp;
        std::unique_ptr<FtpServer> ftp;
    };
    const bool builtIn = request.base.source.kind == UpgradeSource::Kind::kBuiltIn;
    const bool wantTftp = builtIn && request.base.via != UpgradeVia::kFtp;
    const bool wantFtp = builtIn && request.base.via != UpgradeVia::kTftp;
    std::vector<Target> targets;
    std::map<uint32_t, Servers> servers;
    std::vector<uint32_t> localOf(n, 0);
    std::vector<std::string> who;
    for (size_t i = 0; i < n; ++i) {
        const Camera &cam = *selection.picked[i];
        targets.push_back(TargetOf(cam, ParseCameraName(cam.serial)));
        who.push_back(Cell(cam.serial));
        if (!builtIn) continue;
        in_addr local{};
        if (!LocalAddressFor(targets[i].iface, targets[i].from, &local))
            return Fail(kExitFailed, "interface " + targets[i].iface + " has no IPv4 address to serve the file from");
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
            if (at.tftp->size() != file.size) return Fail(kExitFailed, file.path + " changed since it was checked");
        }
        if (wantFtp) {
            if (!MakeFtpCredentials(&at.ftpConfig.user, &at.ftpConfig.password))
                return Fail(kExitFailed, "no random numbers for the FTP password");
            at.ftp = std::make_unique<FtpServer>();
            if (!at.ftp->Start(at.ftpConfig, &error)) return Fail(kExitFailed, "cannot serve the file: " + error);
            if (at.ftp->size() != file.size) return Fail(kExitFailed, file.path + " changed since it was checked");
        }
    }
    const int parallel = std::min<int>(request.parallel, static_cast<int>(n));
    std::printf("upgrading %zu camera%s, %d at once\n", n, n == 1 ? "" : "s", parallel);
    std::fflush(stdout);

    FleetBoard board(stdout, isatty(STDOUT_FILENO) != 0, who);
    std::vector<Row> rows(n);
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t i = next++; i < n; i = next++) {
            const Camera &cam = *selection.picked[i];
            Row &row = rows[i];
            row.serial = cam.serial;
            row.address = cam.ip;
            row.oldVersion = cam.version;
            if (StopRequested()) {
                row.status = kExitCancelled;
                row.outcome = "cancelled before it began";
                board.Done(i, row.outcome);
                continue;
            }
            if (!request.base.force && PlanVersions(file.report, cam.version).kind == VersionPlan::Kind::kUpToDate) {
                row.upToDate = true;
                row.newVersion = cam.version;
                row.outcome = kUpToDate;
                board.Done(i, row.outcome);
                continue;
            }
            UpgradeOptions options = request.base;
            options.camera = cam.serial;
            options.iface = targets[i].iface;
            if (builtIn) {
                options.tftpServer = servers[localOf[i]].tftp.get();
                options.ftpServer = servers[localOf[i]].ftp.get();
            }
            const int64_t start = NowMs();
            CameraUpgrade upgrade(file, options, [&board, i](const UpgradeProgress &p) { board.Show(i, p); });
            UpgradeOutcome outcome = upgrade.Run();
            row.seconds = static_cast<double>(NowMs() - start) / 1000.0;
            row.status = outcome.status;
            if (!outcome.oldVersion.empty()) row.oldVersion = outcome.oldVersion;
            row.newVersion = outcome.newVersion;
            // The address it came back on, which a temporary one would not be.
            if (!outcome.address.empty() && outcome.address != row.address)
                row.address = outcome.address + " (was " + row.address + ")";
            row.outcome = outcome.status == kExitOk ? "upgraded" : OutcomeText(outcome);
            board.Done(i, row.outcome);
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w) workers.emplace_back(work);
    for (std::thread &t : workers) t.join();
    for (auto &[address, at] : servers) {
        if (at.tftp) at.tftp->Stop();
        if (at.ftp) at.ftp->Stop();
    }

    size_t upgraded = 0;
    size_t current = 0;
    std::printf("\n%-20s %-15s %-12s %-12s %7s  %s\n", "CAMERA", "ADDRESS NOW", "OLD VERSION", "NEW VERSION", "TIME", "OUTCOME");
    for (const Row &r : rows) {
        char time[16];
        if (r.upToDate)
            std::snprintf(time, sizeof time, "-");
        else
            std::snprintf(time, sizeof time, "%.1fs", r.seconds);
        std::printf("%-20s %-15s %-12s %-12s %7s  %s\n", Cell(r.serial).c_str(), Cell(r.address).c_str(),
                    Cell(r.oldVersion).c_str(), Cell(r.newVersion).c_str(), time, r.outcome.c_str());
        if (r.upToDate)
            ++current;
        else if (r.status == kExitOk)
            ++upgraded;
    }
    std::printf("%zu of %zu upgraded%s%s\n", upgraded, n,
                current ? (", " + std::to_string(current) + " " + kUpToDate).c_str() : "",
                selection.problems.empty() ? "" : (", " + std::to_string(selection.problems.size()) + " left out").c_str());
    std::fflush(stdout);
    if (StopRequested()) return kExitCancelled;
    return upgraded + current == n && selection.problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace tidectl
