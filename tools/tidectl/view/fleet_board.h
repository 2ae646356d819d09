// The cameras of an upgrade of several while it runs: each one's state and
// record, one line per camera and the overall line. On a terminal the
// lines are a block redrawn in place, the overall line at its foot; else
// each camera's changes are lines of their own with its serial number in
// front, and the overall line is printed when it changes.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tidectl/upgrade/camera_upgrade.h"
#include "tidectl/view/fleet_report.h"
#include "tidectl/view/fleet_tally.h"
#include "tidectl/view/progress_view.h"

namespace tidectl {

class FleetBoard {
public:
    // entries: the cameras to upgrade, as far as discovery knows them;
    // leftOut and silent: the command's other cameras, counted only.
    FleetBoard(FILE *out, bool terminal, std::vector<FleetEntry> entries, size_t leftOut, size_t silent);

    // A camera's upgrade begins (its start time is taken now).
    void Begin(size_t i);
    void Show(size_t i, const UpgradeProgress &p);
    // A camera's upgrade ended; text is its line.
    void End(size_t i, const FleetEntry &entry, const std::string &text);

    FleetTally Tally() const;
    // The records as they stand; a camera not ended yet counts as
    // interrupted (a report written on Ctrl-C).
    std::vector<FleetEntry> Snapshot() const;

private:
    enum class State { kWaiting, kRunning, kEnded };
    FleetTally TallyLocked() const;
    void Draw(bool first);
    void OverallChanged();
    static std::string Who(const FleetEntry &e);

    FILE *out_;
    bool terminal_;
    size_t leftOut_, silent_;
    std::vector<FleetEntry> entries_;
    std::vector<State> states_;
    std::vector<std::string> lines_;
    std::vector<std::unique_ptr<ProgressView>> views_;
    size_t width_ = 0;
    int64_t lastDraw_ = 0;
    std::string lastOverall_;
    mutable std::mutex lock_;
};

// The wall clock in ms since the epoch, for the report's times.
int64_t WallMs();

}  // namespace tidectl
