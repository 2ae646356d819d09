/*
 * Tracks each camera of a fleet upgrade as waiting, running or ended and prints its progress and
 * the overall tally. Every public method takes lock_, so calls made from several threads are
 * serialized. On a terminal, Draw rewrites the whole block in place using ANSI cursor moves.
 * Otherwise each camera's ProgressView prints its own progress, End prints the final line, and
 * OverallChanged prints the tally line only when it changes. Tally and Snapshot read the same
 * state to build summaries and a report on interruption.
 */
#include "tidectl/view/fleet_board.h"

#include <time.h>

#include <algorithm>

#include "tidectl/cameras/wire.h"

namespace tidectl {

int64_t WallMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are truncated to whole milliseconds.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The camera's serial if it has one, else its MAC, else "-".
std::string FleetBoard::Who(const FleetEntry &e) {
    if (!e.serial.empty()) return e.serial;
    return e.mac.empty() ? "-" : e.mac;
}

FleetBoard::FleetBoard(FILE *out, bool terminal, std::vector<FleetEntry> entries, size_t leftOut, size_t silent)
    : out_(out), terminal_(terminal), leftOut_(leftOut), silent_(silent), entries_(std::move(entries)) {
    states_.assign(entries_.size(), State::kWaiting);
    lines_.assign(entries_.size(), "waiting");
    for (const FleetEntry &e : entries_) {
        views_.push_back(std::make_unique<ProgressView>(out, false, Who(e)));
        // width_ is the longest name, so Draw pads every name to one column.
        width_ = std::max(width_, Who(e).size());
    }
    // Draw and OverallChanged call TallyLocked, which expects lock_ to be held.
    std::lock_guard<std::mutex> hold(lock_);
    if (terminal_) Draw(true);
    else OverallChanged();
}

void FleetBoard::Begin(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    states_[i] = State::kRunning;
    entries_[i].startedMs = WallMs();
    if (terminal_) Draw(false);
    else OverallChanged();
}

void FleetBoard::Show(size_t i, const UpgradeProgress &p) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!terminal_) {
        views_[i]->Show(p);
        return;
    }
    lines_[i] = ProgressView::Describe(p);
    // Terminal redraws are throttled to one per kProgressRedrawMs; the line is still stored, so
    // the next draw shows it.
    if (NowMs() - lastDraw_ >= kProgressRedrawMs) Draw(false);
}

void FleetBoard::End(size_t i, const FleetEntry &entry, const std::string &text) {
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t started = entries_[i].startedMs;
    entries_[i] = entry;
    // The start time taken in Begin is kept when the record passed in has none.
    if (entries_[i].startedMs == 0) entries_[i].startedMs = started;
    states_[i] = State::kEnded;
    lines_[i] = text;
    if (terminal_) {
        Draw(false);
    } else {
        std::fprintf(out_, "%s: %s\n", Who(entries_[i]).c_str(), text.c_str());
        OverallChanged();
    }
    std::fflush(out_);
}

FleetTally FleetBoard::Tally() const {
    std::lock_guard<std::mutex> hold(lock_);
    return TallyLocked();
}

FleetTally FleetBoard::TallyLocked() const {
    FleetTally t;
    // The leftOut and silent counts given at construction are a base, and ended entries with those
    // outcomes add to them.
    t.total = entries_.size() + leftOut_ + silent_;
    t.leftOut = leftOut_;
    t.silent = silent_;
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (states_[i] == State::kWaiting) {
            ++t.waiting;
            continue;
        }
        if (states_[i] == State::kRunning) {
            ++t.running;
            continue;
        }
        switch (entries_[i].outcome) {
            case FleetOutcome::kUpgraded: ++t.upgraded; break;
            case FleetOutcome::kUpToDate: ++t.upToDate; break;
            case FleetOutcome::kFailed: ++t.failed; break;
            case FleetOutcome::kLeftOut: ++t.leftOut; break;
            case FleetOutcome::kSilent: ++t.silent; break;
            case FleetOutcome::kInterrupted: ++t.interrupted; break;
        }
    }
    return t;
}

std::vector<FleetEntry> FleetBoard::Snapshot() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<FleetEntry> out = entries_;
    for (size_t i = 0; i < out.size(); ++i) {
        if (states_[i] == State::kEnded) continue;
        out[i].outcome = FleetOutcome::kInterrupted;
        if (states_[i] == State::kRunning) {
            // A running camera's time is counted up to this moment.
            out[i].seconds = static_cast<double>(WallMs() - out[i].startedMs) / 1000.0;
            out[i].reason = "still upgrading when the fleet was stopped (Ctrl-C)";
        } else {
            out[i].reason = "not begun when the fleet was stopped (Ctrl-C)";
        }
    }
    return out;
}

// Printed only when it differs from the last one: a progress tick changes
// no count.
void FleetBoard::OverallChanged() {
    std::string line = OverallLine(TallyLocked());
    if (line == lastOverall_) return;
    lastOverall_ = line;
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

void FleetBoard::Draw(bool first) {
    // The block is the cameras' lines and the overall line under them.
    if (!first) std::fprintf(out_, "\033[%zuA", lines_.size() + 1);
    for (size_t i = 0; i < lines_.size(); ++i)
        std::fprintf(out_, "\r\033[K%-*s  %s\n", static_cast<int>(width_), Who(entries_[i]).c_str(), lines_[i].c_str());
    std::fprintf(out_, "\r\033[K%s\n", OverallLine(TallyLocked()).c_str());
    std::fflush(out_);
    lastDraw_ = NowMs();
}

}  // namespace tidectl
