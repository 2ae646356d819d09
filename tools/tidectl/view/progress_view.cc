/*
 * Prints one camera's upgrade progress, either as a bar redrawn in place on a terminal or as plain
 * lines elsewhere. Describe turns a progress report into text, Show decides whether and how to
 * print it, and Line prints a whole line after wiping any bar. Close ends a bar's line before the
 * outcome is printed. The barShown_ flag records whether the cursor still sits on a bar, and the
 * last phase, stage, step and stallTold_ let plain output print only on change.
 */
#include "tidectl/view/progress_view.h"

#include "tidectl/cameras/wire.h"

namespace tidectl {

namespace {

std::string Rate(double bytesPerS) {
    char buf[32];
    // One decimal in MiB from 1 MiB/s up, otherwise whole KiB; 524288 gives "512 KiB/s".
    if (bytesPerS >= 1024.0 * 1024.0) std::snprintf(buf, sizeof buf, "%.1f MiB/s", bytesPerS / (1024.0 * 1024.0));
    else std::snprintf(buf, sizeof buf, "%.0f KiB/s", bytesPerS / 1024.0);
    return buf;
}

std::string Duration(double seconds) {
    // Rounds to the nearest second before splitting, so 125.6 gives "2m06s".
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 60) std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%lds", s);
    return buf;
}

}  // namespace

std::string WaitTime(int64_t waitedMs, int limitS) {
    // The milliseconds are truncated, so 12999 gives "12 s".
    return std::to_string(waitedMs / 1000) + " s of at most " + std::to_string(limitS) + " s";
}

std::string ProgressView::Describe(const UpgradeProgress &p) {
    switch (p.phase) {
        case UpgradePhase::kFind: return "finding the camera";
        case UpgradePhase::kPrepare: return "preparing the camera (its services stop)";
        case UpgradePhase::kStart: return p.via.empty() ? "starting the job" : "starting the job, the file by " + p.via;
        case UpgradePhase::kReboot:
            if (p.waitLimitS <= 0) return "waiting for the camera to reboot";
            return "waiting for the camera to reboot and answer: " + WaitTime(p.waitedMs, p.waitLimitS);
        // Only the job phase goes on to the stage text below.
        case UpgradePhase::kJob: break;
    }
    // Built by appending: gcc 12 at -O3 takes `"x" + std::string` for an
    // overlapping copy (-Wrestrict).
    std::string text = "stage ";
    text += std::to_string(p.stage);
    text += ' ';
    text += StageName(p.stage);
    if (p.percent >= 0) {
        text += ' ';
        text += std::to_string(p.percent);
        text += '%';
    }
    if (p.total > 0) {
        // Both numbers share a unit chosen by the total: 1.5 of 3 MiB gives " 1.5/3.0 MiB".
        const bool mib = p.total >= 1024 * 1024;
        const double unit = mib ? 1024.0 * 1024.0 : 1024.0;
        char buf[64];
        std::snprintf(buf, sizeof buf, " %.1f/%.1f %s", static_cast<double>(p.bytes) / unit,
                      static_cast<double>(p.total) / unit, mib ? "MiB" : "KiB");
        text += buf;
    }
    if (p.bytesPerS > 0) {
        text += ' ';
        text += Rate(p.bytesPerS);
    }
    if (p.secondsLeft >= 0) {
        text += ' ';
        text += Duration(p.secondsLeft);
        text += " left";
    }
    if (p.stalledMs >= kUpgradeStallWarnMs) {
        text += " - nothing moved for ";
        text += Duration(p.stalledMs / 1000.0);
    }
    return text;
}

void ProgressView::Line(const std::string &text) {
    // The carriage return and erase-line sequence wipe the bar so this line takes its place.
    if (barShown_) std::fputs("\r\033[K", out_);
    barShown_ = false;
    std::fprintf(out_, "%s%s\n", who_.empty() ? "" : (who_ + ": ").c_str(), text.c_str());
    std::fflush(out_);
}

void ProgressView::Show(const UpgradeProgress &p) {
    const int phase = static_cast<int>(p.phase);
    const bool newStage = phase != lastPhase_ || p.stage != lastStage_;
    // A wait without a share done gets a plain line every so often.
    const int step = p.percent >= 0      ? p.percent / kProgressLineStep
                     : p.waitLimitS > 0 ? static_cast<int>(p.waitedMs / (kProgressWaitLineS * 1000))
                                        : -1;
    const bool stalled = p.stalledMs >= kUpgradeStallWarnMs;
    if (!terminal_) {
        // A continuing stall is not repeated, because stallTold_ only lets its first report
        // through.
        if (newStage || step != lastStep_ || (stalled && !stallTold_)) Line(Describe(p));
    } else {
        const int64_t now = NowMs();
        // Only a job-phase bar is kept on its own line. Bars of other phases are simply
        // overwritten.
        if (newStage && barShown_ && lastPhase_ == static_cast<int>(UpgradePhase::kJob)) {
            // The finished stage stays on its own line.
            std::fputs("\n", out_);
            barShown_ = false;
        }
        // Redraws are limited to one per kProgressRedrawMs, except when a stage changes or a stall
        // starts.
        if (newStage || now - lastDraw_ >= kProgressRedrawMs || (stalled && !stallTold_)) {
            std::string bar;
            if (p.percent >= 0) {
                // At 50%, 50*24/100 gives 12 '#' followed by 12 '.'.
                const int filled = p.percent * kProgressBarWidth / 100;
                bar.assign(1, '[');
                bar.append(static_cast<size_t>(filled), '#');
                bar.append(static_cast<size_t>(kProgressBarWidth - filled), '.');
                bar += "] ";
            }
            std::fprintf(out_, "\r\033[K%s%s%s", who_.empty() ? "" : (who_ + ": ").c_str(), bar.c_str(),
                         Describe(p).c_str());
            std::fflush(out_);
            barShown_ = true;
            lastDraw_ = now;
        }
    }
    // Saved after drawing, so the next call compares against what was just shown.
    stallTold_ = stalled;
    lastPhase_ = phase;
    lastStage_ = p.stage;
    lastStep_ = step;
}

void ProgressView::Close() {
    // With no bar on screen, the cursor already starts a fresh line.
    if (!barShown_) return;
    std::fputs("\n", out_);
    std::fflush(out_);
    barShown_ = false;
}

}  // namespace tidectl
