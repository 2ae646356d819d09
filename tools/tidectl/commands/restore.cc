// tidectl restore: brings back a camera whose services were stopped for an
// upgrade that did not come (a tool that died, a cancel with
// --keep-stopped, a refused file): the restart the camera makes by itself
// after its grace period, at once.
#include <unistd.h>

#include <cstdio>

#include "tidectl/cameras/camera_request.h"
#include "tidectl/cameras/request_sign.h"
#include "tidectl/cameras/wire.h"
#include "tidectl/commands/commands.h"
#include "tidectl/stop.h"
#include "tidectl/upgrade/camera_upgrade.h"
#include "tidectl/view/progress_view.h"

namespace tidectl {

namespace {

// The exit status text matches Run: kExitOk when back or already running, kExitFailed when
// refused, kExitUsage and kExitNoAnswer from the lookup and the wait.
const CommandSpec kSpec{
    "restore",
    "CAMERA [--iface IF] [--no-wait]",
    "Restart the services of a camera that was left prepared for an upgrade.",
    "A camera whose services were stopped for an upgrade (PrepareUpdate) and\n"
    "that runs no job leaves discovery unanswered; it restarts by itself once\n"
    "its grace period has passed (ten minutes unless its settings say\n"
    "otherwise). This asks for that restart now. The camera (serial number) is\n"
    "found by the answer it still gives, its capabilities; a job that runs is\n"
    "never cut short, the restart then follows its end. The command waits\n"
    "until the camera answers discovery again and says on which address.\n"
    "\n"
    "exit status: 0 back (or its services were running), 1 refused,\n"
    "2 wrong command line, 3 not found or not back in time.",
    {{"--iface", "IF", "look on this interface only"},
     {"--no-wait", nullptr, "end once the camera took the request"}}};

// Finds the camera, returns at once when its services run, sends a framed /Update/Restore request
// (signed when needed), then polls discovery until the camera answers again or the wait or Ctrl-C
// ends it.
int Run(const Args &args) {
    if (args.Positional().size() != 1) return Fail(kExitUsage, "give the CAMERA (see tidectl restore --help)");
    Target target;
    // A nonzero code from ResolveTarget is returned as the exit status as it is.
    if (int rc = ResolveTarget(args.Positional()[0], args.Get("--iface", ""), &target)) return rc;
    // The serial found by the lookup names the camera in every message; the typed name is used
    // only when no serial came back.
    const std::string who = target.serial.empty() ? args.Positional()[0] : target.serial;
    // A camera that answers discovery was never left prepared, so there is nothing to send.
    if (!target.servicesStopped) {
        std::printf("%s: its services are running (it answers discovery on %s); nothing to restore\n", who.c_str(),
                    target.ip.c_str());
        return kExitOk;
    }
    JsonPtr env = NewObject();
    SetText(env.get(), "Header/Uri", "/Update/Restore");
    SetText(env.get(), "Header/Method", "post");
    std::string error;
    // A change like the others: signed when the camera requires it.
    auto send = [&](CommonJson *e) {
        return TcpExchange(Endpoint(target.from, kAgentPort), "", Framing::kFramed, BuildFrame(FramedPayload(e), 0),
                           kUpgradeRequestTimeoutMs, &error);
    };
    // SendChange gets the envelope, the camera's signing state and the send function, and returns
    // the camera's reply if any.
    std::optional<Reply> reply = SendChange(env.get(), &target.sign, send, &error);
    if (!reply) return Fail(kExitNoAnswer, who + ": no answer to the restore request: " + (error.empty() ? "no reply" : error));
    // A reply without a code counts as code -1 and so as a refusal.
    if (const int code = reply->Code().value_or(-1); code != 0)
        return Fail(kExitFailed, who + ": the camera refused the restore (code " + std::to_string(code) +
                                     "); it predates the request, or runs a job");
    if (args.Has("--no-wait")) {
        std::printf("%s: restarting its services\n", who.c_str());
        return kExitOk;
    }
    std::printf("%s: restarting its services; waiting for it to answer discovery (at most %d s)\n", who.c_str(),
                kUpgradeRebootWaitS);
    // Flushed so the line appears before the wait even when stdout is a pipe.
    std::fflush(stdout);
    const int64_t start = NowMs();
    const int64_t deadline = start + static_cast<int64_t>(kUpgradeRebootWaitS) * 1000;
    // On a terminal the wait's time is shown as it passes.
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    // Each pass runs one discovery round, so the pace of polling is set by how long Discover
    // takes.
    while (NowMs() < deadline && !StopRequested()) {
        if (terminal) {
            // "\r\033[K" returns to the line's start and clears it, so the waiting time is
            // rewritten in place.
            std::printf("\r\033[K%s: waiting: %s", who.c_str(), WaitTime(NowMs() - start, kUpgradeRebootWaitS).c_str());
            std::fflush(stdout);
        }
        DiscoverOptions d;
        d.iface = args.Get("--iface", "");
        d.rounds = 1;
        d.serial = target.serial;
        std::vector<Camera> found;
        // A discovery error ends the wait at once with kExitNoAnswer.
        if (!Discover(d, &found, &error)) return Fail(kExitNoAnswer, error);
        for (const Camera &c : found) {
            if (c.serial != target.serial) continue;
            // Clears the in-place waiting line before the final message.
            if (terminal) std::printf("\r\033[K");
            std::printf("%s: back on %s with version %s in %lld s\n", who.c_str(), c.ip.c_str(), c.version.c_str(),
                        static_cast<long long>((NowMs() - start) / 1000));
            return kExitOk;
        }
    }
    // Ends the in-place line so the failure message starts on a fresh line.
    if (terminal) std::printf("\n");
    // Ctrl-C is checked first, so a stop that comes as the deadline passes still exits as
    // cancelled.
    if (StopRequested()) return Fail(kExitCancelled, "stopped");
    return Fail(kExitNoAnswer, who + ": not back within " + std::to_string(kUpgradeRebootWaitS) + " s");
}

}  // namespace

// Binds the spec to Run so the command table can dispatch "restore".
const Command kRestoreCommand{&kSpec, Run};

}  // namespace tidectl
