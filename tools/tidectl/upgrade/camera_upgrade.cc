/*
 * Upgrades one camera's firmware from this PC. The file is checked and digested once. The camera
 * is then found and checked against the file's boards, version and reported capabilities, and told
 * to prepare and start a job that fetches the file by TFTP or FTP, either from a server started
 * here on the camera's interface or from one named by URL. Impl holds one run's state (target,
 * camera address, server, job URI, capabilities, outcome), and its Run works in a fixed order:
 * refusals that leave the camera untouched, then PrepareUpdate, then Start, then Follow polls the
 * job and WaitBack waits for the rebooted camera through discovery. Progress goes out through the
 * caller's callback, and a stop request becomes a cancel of the job plus a restart of the camera's
 * services.
 */
#include "tidectl/upgrade/camera_upgrade.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/md5.h"
#include "tidectl/cameras/camera_request.h"
#include "tidectl/cameras/wire.h"
#include "tidectl/fd.h"
#include "tidectl/servers/ftp_server.h"
#include "tidectl/servers/tftp_server.h"
#include "tidectl/stop.h"
#include "tidectl/upgrade/preflight.h"
#include "upgrade/fail_reason.h"
#include "upgrade/serial_board.h"

namespace tidectl {

namespace {

constexpr size_t kReadPiece = 1 << 20;  // the file is read for its digest in pieces of this size
// Stage numbers as the camera reports them in the job's "Partial" field; StageName below gives
// each a word, and the job counts as done only at this stage with Progress 100.
constexpr int kStageDone = 7;
constexpr int kStageTransfer = 2;
constexpr int kStageInstall = 5;
// A job Status of this value means the job was cancelled by someone other than this run; any other
// nonzero Status is a failure that goes to Failed.
constexpr int kStatusCancelled = -2;
// Values for the Start request's Data/TransMode; the FTP value also serves as a bit mask over the
// camera's TransModeMask in OffersFtp.
constexpr int kTransModeTftp = 2;
constexpr int kTransModeFtp = 8;

// Bytes as mebibytes with one decimal, e.g. 1572864 gives "1.5 MiB"; used in failure lines of the
// transfer stage.
std::string Mib(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

// Sleeps up to ms, returning early on a stop request.
void Nap(int ms) {
    // Sleeps in slices of at most 50 ms so that a stop request is seen within one slice, not only
    // after the whole ms; a zero or negative ms returns at once.
    const int64_t until = NowMs() + ms;
    while (!StopRequested()) {
        const int64_t left = until - NowMs();
        if (left <= 0) return;
        ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left, 50)));
    }
}


// Every request to the camera is a JSON object whose Header carries the URI and the method;
// callers add Data fields to it.
JsonPtr Envelope(const char *uri, const char *method) {
    JsonPtr env = NewObject();
    SetText(env.get(), "Header/Uri", uri);
    SetText(env.get(), "Header/Method", method);
    return env;
}

}  // namespace

// The address of the camera's interface on this PC: the one on the
// camera's subnet when the interface has several.
bool LocalAddressFor(const std::string &iface, in_addr camera, in_addr *out) {
    // On several IPv4 addresses of the interface the first one is kept until one on the camera's
    // subnet turns up. With no netmask the mask is zero, so the first address already counts as
    // same-net and the loop stops there.
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || iface != i->ifa_name) continue;
        const in_addr a = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
        const in_addr m = i->ifa_netmask ? reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr : in_addr{};
        const bool sameNet = (a.s_addr & m.s_addr) == (camera.s_addr & m.s_addr);
        if (!found || sameNet) *out = a;
        found = true;
        if (sameNet) break;
    }
    freeifaddrs(list);
    return found;
}

// A word for a stage number in progress and failure lines; stage 6 and numbers outside those
// listed fall to the generic "stage".
const char *StageName(int stage) {
    switch (stage) {
        case 0:
        case 1: return "starting";
        case 2: return "transfer";
        case 3: return "digest check";
        case 4: return "handing over";
        case 5: return "installing";
        case 7: return "finished";
        default: return "stage";
    }
}

// Maps a serial number to its board code through the shared upgrade library; Run and Failed use it
// to compare against the boards the file lists.
uint32_t BoardOfSerial(const std::string &serial) {
    return update_board_type_OfSerial(serial.c_str());
}

std::string StartRefusalReason(int code, const std::string &describe) {
    // Start goes out with a mode every camera takes, so a bare -1 is the
    // answer of a camera that says no more while a job runs.
    if (code == -1 && describe.empty()) return kStartBusyDescribe;
    // Any other answer passes the camera's own describe text through unchanged, which may be
    // empty.
    return describe;
}

// The boards the file lists as four-digit hex, e.g. boards 0x12 and 0x3A4 give "0x0012, 0x03A4"; a
// report with no boards gives "none".
static std::string BoardList(const UpgradeFileReport &report) {
    std::string out;
    char buf[16];
    for (uint32_t b : report.boards) {
        std::snprintf(buf, sizeof buf, "0x%04X", b);
        out += (out.empty() ? "" : ", ") + std::string(buf);
    }
    return out.empty() ? "none" : out;
}

bool CheckUpgradeFile(const std::string &path, UpgradeFile *out, std::string *error) {
    // The whole check first: a file the camera would refuse is never sent.
    if (!UpgradeFile_Check(path.c_str(), &out->report, error)) return false;
    // The file is opened again after UpgradeFile_Check, and the size and digest come from this
    // open descriptor, so the checks below compare what this read saw with the report.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = path + " is not a plain file";
        return false;
    }
    out->path = path;
    out->size = static_cast<uint64_t>(st.st_size);
    if (out->size > kUpgradeMaxFileSize) {
        *error = path + " is larger than a camera takes (" + std::to_string(kUpgradeMaxFileSize) + " bytes)";
        return false;
    }
    // The digest is built from reads of kReadPiece bytes, repeated on EINTR and ended by the first
    // zero-length read.
    std::unique_ptr<char[]> buf(new char[kReadPiece]);
    CommonMd5Handle md5 = nullptr;
    Common_Md5_Create(&md5);
    uint64_t done = 0;
    bool ok = true;
    while (ok) {
        ssize_t n = ::read(fd.get(), buf.get(), kReadPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        Common_Md5_Append(md5, buf.get(), static_cast<int>(n));
        done += static_cast<uint64_t>(n);
    }
    // The byte count must equal both the fstat size and the size the check reported. A file that
    // grew or shrank between the check, the stat and the read ends here.
    if (ok && (done != out->size || done != out->report.fileSize)) {
        *error = path + " changed while it was read";
        ok = false;
    }
    if (ok && done == 0) {
        *error = path + " is empty";
        ok = false;
    }
    unsigned char digest[COMMON_MD5_DIGEST_LEN];
    char hex[COMMON_MD5_HEX_LEN];
    // The MD5 handle is finished and destroyed on every path past its creation, including a failed
    // read, before the result is used.
    Common_Md5_Finish(md5, digest, hex);
    Common_Md5_Destroy(&md5);
    if (!ok) return false;
    out->md5 = hex;
    out->format = out->report.format;
    // The camera's fetch tools read a name that begins with '-' as an option.
    const size_t slash = path.rfind('/');
    // Only the last path part is offered to the camera as the name, e.g. "/tmp/fw/up.bin" gives
    // "up.bin". An empty name (a path ending in '/') is replaced as well.
    out->name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (out->name.empty() || out->name.front() == '-') out->name = "upgrade.bin";
    return true;
}

bool ParseUpgradeSource(const std::string &url, UpgradeSource *out, std::string *error) {
    *out = UpgradeSource{};
    std::string rest;
    if (url.rfind("tftp://", 0) == 0) {
        out->kind = UpgradeSource::Kind::kTftp;
        rest = url.substr(7);
    } else if (url.rfind("ftp://", 0) == 0) {
        out->kind = UpgradeSource::Kind::kFtp;
        rest = url.substr(6);
    } else {
        *error = "--server wants tftp://HOST/PATH or ftp://HOST/PATH, not '" + url + "'";
        return false;
    }
    const size_t slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    out->path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // Credentials are not taken from the URL; an '@' anywhere before the first '/' is refused.
    if (hostPort.find('@') != std::string::npos) {
        *error = "--server takes no user or password (use --ftp-user and the environment, see --help)";
        return false;
    }
    if (size_t colon = hostPort.find(':'); colon != std::string::npos) {
        const std::string port = hostPort.substr(colon + 1);
        char *end = nullptr;
        const long value = std::strtol(port.c_str(), &end, 10);
        // The port must be all digits within 1 to 65535: "HOST:" (empty), "HOST:69x" (a trailing
        // character) and "HOST:0" are all refused.
        if (port.empty() || *end != '\0' || value < 1 || value > 65535) {
            *error = "--server has a wrong port '" + port + "'";
            return false;
        }
        out->port = static_cast<int>(value);
        hostPort.resize(colon);
    }
    out->host = hostPort;
    if (out->host.empty() || out->path.empty()) {
        *error = "--server needs a host and a file path: " + url;
        return false;
    }
    // Checked here as well as by the camera, so that such a URL is refused before PrepareUpdate
    // stops anything.
    if (out->host.front() == '-' || out->path.front() == '-') {
        *error = "--server: a host or path that begins with '-' is refused by the camera";
        return false;
    }
    return true;
}

// One run's state. file, options and onProgress are references to the CameraUpgrade's own members,
// so an Impl must not outlive the CameraUpgrade::Run call that makes it.
struct CameraUpgrade::Impl {
    Impl(const UpgradeFile &f, const UpgradeOptions &o, const ProgressFn &fn) : file(f), options(o), onProgress(fn) {}
    const UpgradeFile &file;
    const UpgradeOptions &options;
    const ProgressFn &onProgress;
    Target target;
    in_addr camera{};  // where requests go and the built-in server sees it from
    // ownServer is set only when this run starts its own server; server points either at it or at
    // a server passed in through options, and stays null for a URL source.
    std::unique_ptr<FileServer> ownServer;
    FileServer *server = nullptr;
    // The job's URI from the Start answer; Follow polls it and Cancel deletes it, so it is empty
    // before Start succeeds.
    std::string jobUri;
    CameraCapabilities caps;
    bool haveCaps = false;  // the camera told what it checks
    UpgradeOutcome outcome;
    int64_t startMs = NowMs();

    void Emit(UpgradeProgress p) const {
        if (onProgress) onProgress(p);
    }

    // A refusal of the PC's own checks: the camera keeps running as it was.
    UpgradeOutcome Refuse(int status, const std::string &text) {
        // refusedBefore tells the caller that nothing reached the camera's job; End sets the
        // status and the line as usual.
        outcome.refusedBefore = true;
        return End(status, text);
    }

    // The outcome line, with the serial number in front.
    UpgradeOutcome End(int status, const std::string &text) {
        outcome.status = status;
        // Before the target is resolved the serial is empty, so the line begins with the camera as
        // the user named it.
        outcome.line = (target.serial.empty() ? options.camera : target.serial) + ": " + text;
        return outcome;
    }

    // One request to the camera over TCP; nullopt with *error when it did
    // not answer.
    std::optional<Reply> Ask(CommonJson *env, std::string *error) const {
        // Each request is a separate TCP exchange with the camera's agent port. A failure that
        // leaves no error text still gets "no reply", so callers can always print *error.
        const std::string request = BuildFrame(FramedPayload(env), 0);
        error->clear();
        std::optional<Reply> reply =
            TcpExchange(Endpoint(camera, kAgentPort), "", Framing::kFramed, request, kUpgradeRequestTimeoutMs, error);
        if (!reply && error->empty()) *error = "no reply";
        return reply;
    }

    // A request that changes the camera: signed when it requires it.
    std::optional<Reply> AskChange(CommonJson *env, std::string *error) {
        // SendChange decides from target.sign whether to sign; the lambda lets it send through
        // this same Ask, with the error going to the caller's string.
        return SendChange(env, &target.sign, [&](CommonJson *e) { return Ask(e, error); }, error);
    }
    // The reason of a refused change, with what to do when it was the
    // signature.
    static std::string Refused(const Reply &reply) {
        if (IsAuthRefusal(reply)) return ": " + AuthAdvice(reply);
        // A reply without a code prints as "code -1".
        return " (code " + std::to_string(reply.Code().value_or(-1)) + ")";
    }

    int64_t ElapsedS() const { return (NowMs() - startMs) / 1000; }

    // Where the camera fetches from, for people (never the credentials).
    std::string Via() const {
        // A server in use describes itself by its own address and port. Otherwise the URL's host
        // and port are shown, with the port left out when the URL gave none.
        if (server)
            return std::string(server->kind() == FileServer::Kind::kFtp ? "FTP" : "TFTP") + " from " +
                   AddressText(server->address()) + ":" + std::to_string(server->port());
        const bool ftp = options.source.kind == UpgradeSource::Kind::kFtp;
        return std::string(ftp ? "FTP" : "TFTP") + " from " + options.source.host +
               (options.source.port > 0 ? ":" + std::to_string(options.source.port) : "");
    }

    UpgradeOutcome Run();
    bool OffersFtp() const;
    bool StartServer(std::string *error);
    UpgradeOutcome Follow();
    UpgradeOutcome Cancel(int stage);
    UpgradeOutcome Failed(int stage, int partProgress, const std::string &reason, const std::string &reasonText);
    UpgradeOutcome WaitBack();
    std::string Restore();
    std::string StoppedTail();
};

CameraUpgrade::CameraUpgrade(const UpgradeFile &file, UpgradeOptions options, ProgressFn onProgress)
    : file_(file), options_(std::move(options)), onProgress_(std::move(onProgress)) {}

UpgradeOutcome CameraUpgrade::Run() {
    // Every path out of Impl::Run comes back here, so a server this run started is stopped even
    // when the run ended early with a refusal or an error.
    Impl impl(file_, options_, onProgress_);
    UpgradeOutcome out = impl.Run();
    if (impl.ownServer) impl.ownServer->Stop();
    return out;
}

// FTP when the camera's transfer modes offer it; a camera that does not
// say gets TFTP, the mode every camera takes.
bool CameraUpgrade::Impl::OffersFtp() const {
    // Any failure to ask, or a nonzero code, counts as no FTP, so the run falls back to TFTP.
    JsonPtr ask = Envelope("/Update/TransMode", "get");
    std::string error;
    std::optional<Reply> reply = Ask(ask.get(), &error);
    if (!reply || reply->Code().value_or(-1) != 0) return false;
    return (IntAt(reply->Data(), "TransModeMask").value_or(0) & kTransModeFtp) != 0;
}

bool CameraUpgrade::Impl::StartServer(std::string *error) {
    // UpgradeVia::kAuto asks the camera first. A server of the chosen kind passed in through
    // options is used as it is, and nothing is started.
    const bool ftp = options.via == UpgradeVia::kFtp || (options.via == UpgradeVia::kAuto && OffersFtp());
    if (ftp && options.ftpServer) server = options.ftpServer;
    if (!ftp && options.tftpServer) server = options.tftpServer;
    if (server) return true;
    in_addr local{};
    if (!LocalAddressFor(target.iface, camera, &local)) {
        *error = "interface " + target.iface + " has no IPv4 address to serve the file from";
        return false;
    }
    if (ftp) {
        auto own = std::make_unique<FtpServer>();
        FtpServer::Config config;
        config.path = file.path;
        config.name = file.name;
        config.address = local;
        // The served address list holds only this camera, so other hosts on the network get no
        // answer from this server.
        config.peers = {camera};
        if (!MakeFtpCredentials(&config.user, &config.password)) {
            *error = "no random numbers for the FTP password";
            return false;
        }
        if (!own->Start(config, error)) return false;
        ownServer = std::move(own);
    } else {
        auto own = std::make_unique<TftpServer>();
        TftpServer::Config config;
        config.path = file.path;
        config.name = file.name;
        config.address = local;
        config.peers = {camera};
        if (!own->Start(config, error)) return false;
        ownServer = std::move(own);
    }
    // The server opened the file again itself; a size that differs from the one CheckUpgradeFile
    // digested means the file was replaced in between, and the MD5 sent with Start would not
    // match.
    if (ownServer->size() != file.size) {
        *error = file.path + " changed since it was checked";
        return false;
    }
    server = ownServer.get();
    return true;
}

// Compares the file's manifest version with the camera's. Example: file "2.1", camera "2.3" gives
// order < 0, a downgrade. A camera below the manifest's minimum is reported as such before the
// equal and older cases are looked at. An unreadable manifest gives "?" as the target, and a
// failed comparison keeps the kind the plan starts with.
VersionPlan PlanVersions(const UpgradeFileReport &file, const std::string &cameraVersion) {
    VersionPlan plan;
    plan.from = cameraVersion.empty() ? "?" : cameraVersion;
    if (!file.manifest.ok) {
        plan.to = "?";
        return plan;
    }
    const FirmwareManifest &m = file.manifest.fields;
    plan.to = m.version;
    plan.minimum = m.minVersion;
    int order = 0;
    if (!Manifest_Compare(m.version, cameraVersion, &order)) return plan;
    int minimum = 0;
    if (!m.minVersion.empty() && Manifest_Compare(cameraVersion, m.minVersion, &minimum) && minimum < 0)
        plan.kind = VersionPlan::Kind::kBelowMinimum;
    else if (order == 0)
        plan.kind = VersionPlan::Kind::kUpToDate;
    else if (order < 0)
        plan.kind = VersionPlan::Kind::kDowngrade;
    return plan;
}

// Why the PC does not send the file, or "" when it does. One camera is
// upgraded to the version it runs when asked by name; only an upgrade of
// several skips those up to date (see the fleet upgrade).
static std::string VersionRefusal(const VersionPlan &plan, const UpgradeOptions &options) {
    // kUpToDate is not refused here: one camera named on its own is sent the file again.
    switch (plan.kind) {
        case VersionPlan::Kind::kGo:
        case VersionPlan::Kind::kUpToDate:
            return "";
        case VersionPlan::Kind::kDowngrade:
            if (options.allowDowngrade) return "";
            return "refused: " + plan.to + " is older than the camera's " + plan.from +
                   " (--allow-downgrade installs it); nothing was sent";
        case VersionPlan::Kind::kBelowMinimum:
            if (options.force) return "";
            return "refused: the file needs a camera that runs " + plan.minimum + " or later, not " + plan.from +
                   " (--force sends it all the same); nothing was sent";
    }
    return "";
}

UpgradeOutcome CameraUpgrade::Impl::Run() {
    Emit({UpgradePhase::kFind});
    // A nonzero rc from ResolveTarget is also the exit status; only a cancelled lookup gets its
    // own wording.
    if (int rc = ResolveTarget(options.camera, options.iface, &target)) {
        return End(rc, rc == kExitCancelled ? "cancelled before anything was sent" : "not found");
    }
    outcome.serial = target.serial;
    outcome.oldVersion = target.version;
    camera = target.from;
    // An upgrade field that is set and does not begin with "ErrorCode" is taken as a job already
    // running on the camera.
    if (!target.upgrade.empty() && target.upgrade.rfind("ErrorCode", 0) != 0)
        return Refuse(kExitFailed, "refused: the camera reports an upgrade in progress (" + target.upgrade + ")");
    // A package file is checked against the board of the serial number, which
    // the PC knows too: refused here, the camera's services keep running.
    const uint32_t board = BoardOfSerial(target.serial);
    // Only a kBupf file carries a board list to compare with, so other formats go on without this
    // check.
    if (file.format == UpgradeFormat::kBupf && !UpgradeFile_FitsBoard(file.report, board)) {
        char mine[16];
        std::snprintf(mine, sizeof mine, "0x%04X", board);
        return Refuse(kExitFailed, "refused: " + file.path + " is for boards " + BoardList(file.report) +
                                    ", not this camera's " + mine + "; nothing was sent");
    }
    VersionPlan plan = PlanVersions(file.report, target.version);
    plan.serial = target.serial;
    if (options.onPlan) options.onPlan(plan);
    // The plan goes to onPlan before any refusal, so the caller sees the versions even for a
    // camera that is then refused.
    if (std::string why = VersionRefusal(plan, options); !why.empty()) return Refuse(kExitFailed, why);
    std::string error;
    if (target.sign.required && !RequestKey(&error))
        return Refuse(kExitUsage, "requires signed requests; " + error + "; nothing was sent");
    // Everything else the camera would check and the PC can know, before
    // its services are stopped. A camera that predates the answer is
    // checked as far as the serial number tells.
    JsonPtr ask = Envelope(kCapabilitiesUri, "get");
    // The capabilities answer is optional. Without it haveCaps stays false and only the
    // serial-based checks above apply; StoppedTail then also falls back to "a while".
    if (std::optional<Reply> r = Ask(ask.get(), &error); r && r->Code().value_or(-1) == 0)
        haveCaps = ParseCapabilities(r->Data(), &caps);
    if (haveCaps) {
        const Refusal refusal = CheckAgainstCamera(file, caps);
        if (!refusal.code.empty()) {
            outcome.reason = refusal.code;
            return Refuse(kExitFailed, "refused before anything was stopped: " + refusal.text + " [" + refusal.code +
                                        "]; nothing was sent" + (target.servicesStopped ? "; " + StoppedTail() : ""));
        }
        if (caps.temporaryAddress) {
            std::fprintf(stderr,
                         "%s: warning: its address %s lasts only until it restarts; after the upgrade's reboot it "
                         "is back on its permanent one (make it last: tidectl netconfig --permanent, or assign-ips)\n",
                         target.serial.c_str(), AddressText(camera).c_str());
        }
    }
    // The server starts before PrepareUpdate, so a file that cannot be served is reported while
    // the camera's services are still running.
    if (options.source.kind == UpgradeSource::Kind::kBuiltIn && !StartServer(&error))
        return End(kExitFailed, "cannot serve the file: " + error);
    if (StopRequested()) return End(kExitCancelled, "cancelled before anything was sent");

    Emit({UpgradePhase::kPrepare});
    JsonPtr prepare = Envelope("/Update/PrepareUpdate", "put");
    // PrepareUpdate is the first request that changes the camera; from here on, an early end must
    // say what becomes of its stopped services (Restore or StoppedTail).
    std::optional<Reply> reply = AskChange(prepare.get(), &error);
    if (!reply)
        return End(kExitNoAnswer, "no answer to PrepareUpdate from " + AddressText(camera) + ": " + error);
    if (reply->Code().value_or(-1) != 0)
        return End(kExitFailed, "refused PrepareUpdate" + Refused(*reply));

    // A stop request that arrives after PrepareUpdate but before Start has no job to delete, so
    // the camera is asked to restart its services instead.
    if (StopRequested()) return End(kExitCancelled, "stopped before the job started; " + Restore());
    UpgradeProgress starting{UpgradePhase::kStart};
    starting.via = Via();
    Emit(starting);
    JsonPtr start = Envelope("/Update/Start", "post");
    SetText(start.get(), "Data/Md5sum", file.md5);
    // FileSize goes out as a JSON number (a double), which holds whole byte counts exactly up to
    // 2^53.
    SetDouble(start.get(), "Data/FileSize", static_cast<double>(file.size));
    if (options.rebootTime > 0) SetInt(start.get(), "Data/RebootTime", options.rebootTime);
    switch (options.source.kind) {
        case UpgradeSource::Kind::kBuiltIn:
            if (server->kind() == FileServer::Kind::kFtp) {
                // server->kind() reported FTP, which here comes from an FtpServer, so the cast
                // reaches its generated user and password.
                const auto *ftp = static_cast<const FtpServer *>(server);
                SetInt(start.get(), "Data/TransMode", kTransModeFtp);
                SetText(start.get(), "Data/FtpServer", AddressText(server->address()));
                SetInt(start.get(), "Data/FtpPort", server->port());
                SetText(start.get(), "Data/UserName", ftp->user());
                SetText(start.get(), "Data/Password", ftp->password());
            } else {
                SetInt(start.get(), "Data/TransMode", kTransModeTftp);
                SetText(start.get(), "Data/TftpServer", AddressText(server->address()));
                SetInt(start.get(), "Data/TftpPort", server->port());
            }
            // The camera asks the built-in server for file.name, the one name that server answers
            // to.
            SetText(start.get(), "Data/FilePath", file.name);
            break;
        case UpgradeSource::Kind::kTftp:
            SetInt(start.get(), "Data/TransMode", kTransModeTftp);
            SetText(start.get(), "Data/TftpServer", options.source.host);
            if (options.source.port > 0) SetInt(start.get(), "Data/TftpPort", options.source.port);
            SetText(start.get(), "Data/FilePath", options.source.path);
            break;
        case UpgradeSource::Kind::kFtp:
            SetInt(start.get(), "Data/TransMode", kTransModeFtp);
            SetText(start.get(), "Data/FtpServer", options.source.host);
            if (options.source.port > 0) SetInt(start.get(), "Data/FtpPort", options.source.port);
            SetText(start.get(), "Data/FilePath", options.source.path);
            if (!options.source.user.empty()) SetText(start.get(), "Data/UserName", options.source.user);
            if (!options.source.password.empty()) SetText(start.get(), "Data/Password", options.source.password);
            break;
    }
    reply = AskChange(start.get(), &error);
    if (!reply) return End(kExitNoAnswer, "no answer to Start: " + error + "; " + StoppedTail());
    const int code = reply->Code().value_or(-1);
    std::optional<std::string> uri = TextAt(reply->Data(), "Uri");
    // A signature refusal is checked before the code, since its reply is not a success either and
    // needs the key advice rather than a restore.
    if (IsAuthRefusal(*reply))
        return End(kExitFailed, "refused Start" + Refused(*reply) + "; its services stay stopped until it restarts");
    if (code != 0 || !uri || uri->empty()) {
        std::string why = StartRefusalReason(code, TextAt(reply->body.get(), "Header/Describe").value_or(""));
        // Another tool's job runs: its services are that job's, and stay as they are.
        if (why.find("busy") != std::string::npos) {
            outcome.reason = UPDATE_REASON_BUSY;
            return End(kExitFailed, "refused Start: the camera is " + why);
        }
        return End(kExitFailed, "refused Start (code " + std::to_string(code) + (why.empty() ? "" : ", " + why) +
                                    "); " + Restore());
    }
    jobUri = *uri;
    return Follow();
}

UpgradeOutcome CameraUpgrade::Impl::Follow() {
    // lastAnswer dates the last good answer, for the lost-camera limit. lastMove dates the last
    // change in stage, percent or bytes, which becomes stalledMs.
    int64_t lastAnswer = NowMs();
    int64_t lastMove = NowMs();
    int lastStage = -1, lastPercent = -1;
    uint64_t lastBytes = 0;
    std::deque<std::pair<int64_t, uint64_t>> samples;  // (time, bytes) within the rate window
    std::string error;
    for (;;) {
        if (StopRequested()) return Cancel(lastStage);
        JsonPtr get = Envelope(jobUri.c_str(), "get");
        std::optional<Reply> reply = Ask(get.get(), &error);
        const int64_t now = NowMs();
        if (!reply || reply->Code().value_or(-1) != 0) {
            // Failed polls are retried every kUpgradePollMs until no good answer has come for
            // kUpgradeLostAfterMs. The message names the last stage seen, -1 when none was.
            if (now - lastAnswer > kUpgradeLostAfterMs)
                return End(kExitNoAnswer, "the camera stopped answering in stage " + std::to_string(lastStage) + " (" +
                                              StageName(lastStage) + ")" + (error.empty() ? "" : ": " + error));
            Nap(kUpgradePollMs);
            continue;
        }
        lastAnswer = now;
        CommonJson *d = reply->Data();
        const int stage = IntAt(d, "Partial").value_or(0);
        const int progress = IntAt(d, "Progress").value_or(0);
        const int partProgress = IntAt(d, "PartProgress").value_or(0);
        const int status = IntAt(d, "Status").value_or(0);
        if (status == kStatusCancelled)
            return End(kExitFailed, "the job was cancelled by someone else in stage " + std::to_string(stage) + " (" +
                                        StageName(stage) + ")");
        if (status != 0)
            return Failed(stage, partProgress, TextAt(d, "Reason").value_or(""), TextAt(d, "ReasonText").value_or(""));
        if (stage == kStageDone && progress == 100) break;

        UpgradeProgress p;
        p.phase = UpgradePhase::kJob;
        p.stage = stage;
        // The PC's server sees the transfer begin before the camera's next
        // step reports stage 2.
        const bool fetching = stage == kStageTransfer ||
                              (server && stage < kStageTransfer && server->Peer(camera).started > 0);
        if (fetching) {
            p.total = file.size;
            if (server) p.bytes = server->Peer(camera).bytesAcked;
            else p.bytes = file.size * static_cast<uint64_t>(partProgress) / 100;
            // Acknowledged bytes from repeated fetches by the same camera can add up to more than
            // the file, so they are capped at its size.
            if (server && p.bytes > file.size) p.bytes = file.size;
            p.percent = static_cast<int>(p.total ? p.bytes * 100 / p.total : 0);
        } else if (stage == kStageInstall) {
            p.total = file.size;
            p.percent = partProgress;
            p.bytes = file.size * static_cast<uint64_t>(partProgress) / 100;
        }
        // The rate comes from samples in a sliding window, reset on a stage change. The window
        // drops old samples but always keeps two. Example: 0 bytes at t=0 ms and 1 MiB at t=2000
        // ms give 524288 B/s; with 4 MiB in total, 3 MiB remain, so secondsLeft is 6.
        if (stage != lastStage) samples.clear();
        samples.emplace_back(now, p.bytes);
        while (samples.size() > 2 && now - samples.front().first > kUpgradeRateWindowMs) samples.pop_front();
        if (samples.size() >= 2 && now > samples.front().first && p.total > 0) {
            const double secs = static_cast<double>(now - samples.front().first) / 1000.0;
            // The subtraction is clamped so that a byte count that went down gives a rate of 0
            // rather than an unsigned wrap.
            p.bytesPerS = static_cast<double>(p.bytes - std::min(p.bytes, samples.front().second)) / secs;
            if (p.bytesPerS > 0) p.secondsLeft = static_cast<double>(p.total - std::min(p.total, p.bytes)) / p.bytesPerS;
        }
        if (stage != lastStage || p.percent != lastPercent || p.bytes != lastBytes) lastMove = now;
        p.stalledMs = static_cast<int>(now - lastMove);
        lastStage = stage;
        lastPercent = p.percent;
        lastBytes = p.bytes;
        Emit(p);
        Nap(kUpgradePollMs);
    }
    UpgradeProgress done;
    done.phase = UpgradePhase::kJob;
    done.stage = kStageDone;
    done.percent = 100;
    Emit(done);
    // The job has finished, so a server this run started is stopped before the possibly long wait
    // for the reboot.
    if (ownServer) ownServer->Stop();
    if (!options.waitForReboot)
        return End(kExitOk, "upgraded in " + std::to_string(ElapsedS()) + " s; the camera reboots now");
    return WaitBack();
}

// What becomes of a camera whose services were stopped and whose job did
// not succeed, for the end of a line.
std::string CameraUpgrade::Impl::StoppedTail() {
    // Uses the camera's own grace period when it reported a positive one.
    const std::string grace = haveCaps && caps.restartGraceS > 0 ? std::to_string(caps.restartGraceS) + " s" : "a while";
    return "its services stay stopped for a new Start; it restarts them by itself after " + grace +
           " without one (now: tidectl restore " + (target.serial.empty() ? options.camera : target.serial) + ")";
}

// Asks the camera to restart its services at once; a line's end saying so.
std::string CameraUpgrade::Impl::Restore() {
    // With keepStopped no request is sent; the line only tells how the services come back.
    if (options.keepStopped) return StoppedTail();
    JsonPtr restore = Envelope("/Update/Restore", "post");
    std::string error;
    std::optional<Reply> reply = AskChange(restore.get(), &error);
    if (reply && reply->Code().value_or(-1) == 0) return "the camera restarts its services now";
    return "it did not take the restart (" + (reply ? "code " + std::to_string(reply->Code().value_or(-1)) : error) +
           "); " + StoppedTail();
}

UpgradeOutcome CameraUpgrade::Impl::Failed(int stage, int partProgress, const std::string &reason,
                                           const std::string &reasonText) {
    const std::string where = "failed in stage " + std::to_string(stage) + " (" + StageName(stage) + "): ";
    outcome.reason = reason;
    // The camera says why: its code and its installer's own message.
    if (!reason.empty() && stage >= 4) {
        const std::string refused = reason == UPDATE_REASON_FLASH || reason == UPDATE_REASON_INSTALL
                                        ? "the camera could not install the file: "
                                        : "the camera refused the file: ";
        return End(kExitFailed, where + refused + reasonText + " [" + reason + "]; " + StoppedTail());
    }
    switch (stage) {
        case 0:
        case 1:
            return End(kExitFailed, where + "the camera could not start its transfer; it reboots");
        case kStageTransfer: {
            std::string why;
            if (server) {
                // The server's view tells apart a camera that never fetched the file (started is
                // 0) from one that stopped partway, e.g. "3.0 MiB of 12.0 MiB arrived".
                ServedPeerStats s = server->Peer(camera);
                why = s.started == 0 ? "the camera never asked for the file" +
                                           (s.lastError.empty() ? std::string() : " (" + s.lastError + ")")
                                     : Mib(s.bytesAcked) + " of " + Mib(file.size) + " arrived" +
                                           (s.lastError.empty() ? "" : " (" + s.lastError + ")");
            } else {
                why = std::to_string(partProgress) + "% of the file arrived; the server stopped sending or could not be reached";
            }
            if (reason == UPDATE_REASON_TRANSFER) why += "; the camera says " + reasonText + " [transfer]";
            return End(kExitFailed, where + why + "; the camera reboots");
        }
        case 3:
            if (reason == UPDATE_REASON_DIGEST)
                return End(kExitFailed, where + "the camera's digest check failed: " + reasonText +
                                            " (a different file on the server, or damaged on the way) [digest]; the camera reboots");
            return End(kExitFailed, where + "the MD5 digest of what the camera received differs from " + file.md5 +
                                        " (a wrong digest, or a different file on the server); the camera reboots");
        case 4:
            return End(kExitFailed, where + "the camera's upgrade task did not take the file; " + StoppedTail());
        case kStageInstall:
            // A board mismatch the PC can see is named here; it is reachable only for files the
            // board check in Run did not stop, such as non-kBupf formats.
            if (!UpgradeFile_FitsBoard(file.report, BoardOfSerial(target.serial)))
                return End(kExitFailed, where + "the camera's installer refused the file, which lists boards " +
                                            BoardList(file.report) + " (a file for another board); " + StoppedTail());
            return End(kExitFailed, where +
                                        "the camera's installer refused the file (a file for another board, a damaged "
                                        "or unsigned file) or could not write it; see its log; " + StoppedTail());
        default:
            return End(kExitFailed, where + "the job ended with an error");
    }
}

UpgradeOutcome CameraUpgrade::Impl::Cancel(int stage) {
    // The server is stopped first, so a transfer in progress ends on the PC's side before the job
    // is deleted.
    if (ownServer) ownServer->Stop();
    JsonPtr del = Envelope(jobUri.c_str(), "delete");
    std::string error;
    std::optional<Reply> reply = AskChange(del.get(), &error);
    // lastStage is -1 when no job answer was seen yet, and then no stage is named.
    const std::string where = stage >= 0 ? " in stage " + std::to_string(stage) + " (" + StageName(stage) + ")" : "";
    if (!reply) return End(kExitCancelled, "stopped" + where + ", but the camera did not answer the cancel: " + error);
    const int code = reply->Code().value_or(-1);
    if (IsAuthRefusal(*reply)) return End(kExitCancelled, "stopped" + where + ", but the camera refused the cancel" + Refused(*reply));
    // A successful delete is read here as a job that had already finished, and the camera reboots
    // as after any success.
    if (code == 0)
        return End(kExitCancelled, "stopped, but the job had already finished; the camera reboots");
    outcome.reason = UPDATE_REASON_CANCELLED;
    // Stages 0 to 3 reboot after a cancel-less failure only; a cancel
    // leaves the services stopped, so the restart is asked for here. The
    // camera ends the job at its next second (after the installer, when
    // one writes), and restarts once it has ended.
    // An installer is never interrupted: what it began, it finishes.
    const std::string firmware = stage == kStageInstall ? "; what the installer began is finished first"
                                                        : "; the camera keeps its firmware";
    return End(kExitCancelled, "cancelled" + where + firmware + "; " + Restore());
}

UpgradeOutcome CameraUpgrade::Impl::WaitBack() {
    const int64_t waitStart = NowMs();
    // The wait is bounded by kUpgradeRebootWaitS from the end of the job, not from the start of
    // the run.
    const int64_t deadline = waitStart + static_cast<int64_t>(kUpgradeRebootWaitS) * 1000;
    // Until its reboot the prepared camera leaves discovery unanswered, so
    // the first answer is the camera running its new firmware.
    while (NowMs() < deadline) {
        UpgradeProgress waiting{UpgradePhase::kReboot};
        waiting.waitedMs = NowMs() - waitStart;
        waiting.waitLimitS = kUpgradeRebootWaitS;
        Emit(waiting);
        if (StopRequested())
            return End(kExitCancelled, "upgraded; stopped while waiting for the camera to come back");
        std::vector<Camera> found;
        std::string error;
        DiscoverOptions d;
        d.iface = options.iface;
        // One discovery round per pass, filtered by serial; a failed discovery waits a second
        // before the next pass.
        d.rounds = 1;
        d.serial = target.serial;
        if (Discover(d, &found, &error)) {
            bool onTrial = false;
            for (const Camera &c : found) {
                if (c.serial != target.serial) continue;
                // newVersion is set on every sighting. So after the deadline a non-empty one means
                // the camera was seen, but only while still on trial.
                outcome.newVersion = c.version;
                outcome.address = c.ip;
                // A camera with slots answers from the new slot while it is
                // on trial: the upgrade holds once the camera confirms it,
                // and is undone when the boot loader goes back.
                if (TextAt(c.record.get(), "ActiveSlot")) {
                    // A non-empty RolledBack field means the boot loader went back to the old
                    // slot; this is a failure even though the camera answers.
                    const std::string rolledBack = TextAt(c.record.get(), "RolledBack").value_or("");
                    if (!rolledBack.empty()) {
                        outcome.reason = UPDATE_REASON_ROLLBACK;
                        return End(kExitFailed, "rolled back to " + c.version + ": " +
                                                    TextAt(c.record.get(), "RollbackReason").value_or("") + " [" +
                                                    UPDATE_REASON_ROLLBACK + "]; back on " + c.ip);
                    }
                    // A camera still on trial ends the search of this round and is asked again
                    // after kUpgradeConfirmPollMs, until it confirms, rolls back or the deadline
                    // passes.
                    if (IntAt(c.record.get(), "SlotTrial").value_or(0) != 0) {
                        onTrial = true;
                        break;
                    }
                    return End(kExitOk, "upgraded to " + c.version + " (confirmed) in " + std::to_string(ElapsedS()) +
                                            " s, back on " + c.ip);
                }
                // A camera without slots counts as upgraded at its first answer. The versions are
                // compared only for the line, so an unchanged version still ends with kExitOk.
                std::string line = "upgraded to version " + c.version;
                if (!outcome.oldVersion.empty())
                    line += c.version == outcome.oldVersion ? " (unchanged)" : " (was " + outcome.oldVersion + ")";
                return End(kExitOk, line + " in " + std::to_string(ElapsedS()) + " s, back on " + c.ip);
            }
            if (onTrial) Nap(kUpgradeConfirmPollMs);
        } else {
            Nap(1000);
        }
    }
    // Both timeouts end with kExitNotBack; the wording differs only by whether the camera was seen
    // on trial.
    if (!outcome.newVersion.empty())
        return End(kExitNotBack, "installed " + outcome.newVersion + ", but the camera did not confirm it within " +
                                     std::to_string(kUpgradeRebootWaitS) + " s of the end of its job");
    return End(kExitNotBack, "upgraded, but the camera did not come back within " + std::to_string(kUpgradeRebootWaitS) +
                                 " s of the end of its job");
}

}  // namespace tidectl
