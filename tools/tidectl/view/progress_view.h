// Shows an upgrade's progress: one bar redrawn in place on a terminal,
// plain lines (a stage begun, every tenth of a stage, a stall) otherwise.
#pragma once

#include <cstdio>
#include <string>

#include "tidectl/upgrade/camera_upgrade.h"

namespace tidectl {

inline constexpr int kProgressBarWidth = 24;
inline constexpr int kProgressRedrawMs = 200;   // a terminal bar at most this often
inline constexpr int kProgressLineStep = 10;    // plain lines every this many percent
inline constexpr int kProgressWaitLineS = 15;   // plain lines of a wait every this many seconds

// "12 s of at most 240 s": a wait's time so far and its limit.
std::string WaitTime(int64_t waitedMs, int limitS);

class ProgressView {
public:
    ProgressView(FILE *out, bool terminal, std::string who) : out_(out), terminal_(terminal), who_(std::move(who)) {}
    void Show(const UpgradeProgress &p);
    // Clears the bar before the outcome line is printed.
    void Close();
    // A line of its own ("SERIAL: 2.4.1 → 2.6.0"), the bar cleared first.
    void Note(const std::string &text) { Line(text); }

    // The text of one progress line, without the bar (for tests and plain output).
    static std::string Describe(const UpgradeProgress &p);

private:
    void Line(const std::string &text);
    FILE *out_;
    bool terminal_;
    std::string who_;
    bool barShown_ = false;
    int64_t lastDraw_ = 0;
    int lastPhase_ = -1, lastStage_ = -1, lastStep_ = -1;
    bool stallTold_ = false;
};

}  // namespace tidectl
