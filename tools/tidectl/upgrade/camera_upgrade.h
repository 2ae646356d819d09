// Upgrading one camera: the file checked and its digest taken, the camera
// found by discovery, prepared and started on a job that fetches the file
// from a built-in server, FTP when the camera offers it and TFTP otherwise
// (or from another server), the job followed to
// its end, and the camera found again after its reboot. Progress goes to
// a callback, so that one command or many cameras at once can show it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tidectl/cli.h"
#include "tidectl/upgrade_file/check.h"

namespace tidectl {

class FileServer;
class FtpServer;
class TftpServer;

// The camera keeps the size in a 32-bit signed number.
inline constexpr uint64_t kUpgradeMaxFileSize = 0x7fffffff;
inline constexpr int kUpgradeRequestTimeoutMs = 10000;  // one request over TCP
inline constexpr int kUpgradePollMs = 250;              // between two looks at the job
inline constexpr int kUpgradeLostAfterMs = 30000;       // the camera silent this long during a job: lost
inline constexpr int kUpgradeStallWarnMs = 10000;       // nothing moved this long: say so
inline constexpr int kUpgradeRebootWaitS = 240;         // for the camera to come back after its reboot
                                                        // (and, with slots, to confirm or go back)
inline constexpr int kUpgradeConfirmPollMs = 1000;      // between two looks at a slot on trial
inline constexpr int kUpgradeRebootTimeMin = 6;         // the camera's range of reboot waits
inline constexpr int kUpgradeRebootTimeMax = 20;
inline constexpr int kUpgradeRateWindowMs = 3000;       // bytes per second over this much time

// Exit status of an upgrade beyond the shared ones of cli.h.
inline constexpr int kExitNotBack = 5;  // the job finished but the camera did not come back

struct UpgradeFile {
    std::string path;
    std::string name;  // the name the built-in server offers
    uint64_t size = 0;
    std::string md5;   // 32 lowercase hexadecimal digits
    UpgradeFormat format = UpgradeFormat::kRpuf;
    UpgradeFileReport report;  // headers, digests and boards as the camera checks them
};

// The board a camera checks package files against: the first four
// characters of its serial number, read as the camera reads them.
uint32_t BoardOfSerial(const std::string &serial);

// The "Header/Describe" of a camera's Start refused while a job runs.
inline constexpr const char *kStartBusyDescribe = "busy with another upgrade";

// Why the camera refused Start: its "Header/Describe", or, for the bare -1
// of a camera that gives no reason, the busy reason, the only one it
// refuses a Start of this tool for.
std::string StartRefusalReason(int code, const std::string &describe);

// Checks the file as the camera will (board aside) and takes its MD5
// digest. False with *error.
bool CheckUpgradeFile(const std::string &path, UpgradeFile *out, std::string *error);

// Where the camera fetches the file from, when not from the built-in server.
struct UpgradeSource {
    enum class Kind { kBuiltIn, kTftp, kFtp } kind = Kind::kBuiltIn;
    std::string host;
    int port = 0;      // 0: the protocol's own
    std::string path;  // as the camera's client asks for it
    std::string user, password;  // FTP
};
// "tftp://HOST[:PORT]/PATH" or "ftp://HOST[:PORT]/PATH"; false with *error.
bool ParseUpgradeSource(const std::string &url, UpgradeSource *out, std::string *error);

enum class UpgradePhase { kFind, kPrepare, kStart, kJob, kReboot };

struct UpgradeProgress {
    UpgradePhase phase = UpgradePhase::kFind;
    int stage = 0;          // the camera's job stage (kJob)
    int percent = -1;       // of the stage, -1 when it has none
    uint64_t bytes = 0;     // moved in this stage (transfer, install)
    uint64_t total = 0;     // 0 when the stage moves no bytes
    double bytesPerS = 0;   // 0 while unknown
    double secondsLeft = -1;
    int stalledMs = 0;      // since anything last moved
    std::string via{};      // kStart: where the camera fetches the file from, for people
    // A wait (kReboot): how long it has lasted, and its limit; 0 when none.
    int64_t waitedMs = 0;
    int waitLimitS = 0;
};

// Text of a stage for people: "transfer", "digest check", ...
const char *StageName(int stage);

// The built-in server's protocol: FTP when the camera's transfer modes
// offer it (it fills the link; TFTP waits for every 512-byte block), or
// the one asked for.
enum class UpgradeVia { kAuto, kTftp, kFtp };

// What an upgrade does to the camera's version, from the file's manifest
// and the version the camera reports.
struct VersionPlan {
    enum class Kind {
        kGo,         // newer, or no version known on one side
        kUpToDate,   // already runs the file's version
        kDowngrade,  // the file is older
        kBelowMinimum,  // the camera runs less than the file's minimum version
    } kind = Kind::kGo;
    std::string serial;
    std::string from, to;  // "?" where unknown
    std::string minimum;   // the file's minimum version, "" for none
    std::string Arrow() const { return serial + ": " + from + " \u2192 " + to; }
};
VersionPlan PlanVersions(const UpgradeFileReport &file, const std::string &cameraVersion);

struct UpgradeOptions {
    std::string camera;  // serial number or MAC
    std::string iface;
    UpgradeSource source;
    UpgradeVia via = UpgradeVia::kAuto;
    int rebootTime = 0;  // seconds, 0: the camera's own
    bool waitForReboot = true;
    // After Ctrl-C, leave the camera's services stopped (for a new Start)
    // instead of asking it to restart them.
    bool keepStopped = false;
    // Serve from these servers (already started with the file, for this
    // camera's address among others) instead of servers of its own; they
    // must stay up until Run returns. A missing one is started when needed.
    TftpServer *tftpServer = nullptr;
    FtpServer *ftpServer = nullptr;
    bool allowDowngrade = false;  // install a file older than the camera's firmware
    bool force = false;           // also over the same version, or below the file's minimum
    // Told the versions before anything is sent: "2.4.1 → 2.6.0".
    std::function<void(const VersionPlan &)> onPlan;
};

struct UpgradeOutcome {
    int status = kExitOk;
    std::string line;  // one line for people and scripts: "SERIAL: upgraded ..."
    std::string serial;
    std::string oldVersion, newVersion;
    std::string address;  // the wired address it came back on after its reboot
    std::string reason;   // the failure's code (upgrade/fail_reason.h), when known
    // Refused on the PC before anything was stopped or sent: the camera
    // was left as it was.
    bool refusedBefore = false;
};

// The address of the camera's interface on this PC (iface): the one on
// the camera's subnet when the interface has several. False when it has
// no IPv4 address.
bool LocalAddressFor(const std::string &iface, in_addr camera, in_addr *out);

class CameraUpgrade {
public:
    using ProgressFn = std::function<void(const UpgradeProgress &)>;
    CameraUpgrade(const UpgradeFile &file, UpgradeOptions options, ProgressFn onProgress);
    // Runs to the end; a stop request (StopRequested) cancels the job.
    UpgradeOutcome Run();

private:
    struct Impl;
    const UpgradeFile &file_;
    UpgradeOptions options_;
    ProgressFn onProgress_;
};

}  // namespace tidectl
