// Where an upgrade of several cameras stands while it runs: the overall
// line's counts, when a pipe gets it, and what a stop leaves on record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tidectl/view/fleet_board.h"

namespace tidectl {
namespace {

// Counts that are zero are left out of the line. "done" adds upgraded and up to date, with the
// latter shown in parentheses: 2 + 1 gives "3 of 4 done". An empty tally still says "0 of 0 done".
TEST(OverallLineTest, EveryCountThatIsNotZero) {
    const struct {
        FleetTally tally;
        const char *line;
    } cases[] = {
        {{.total = 8, .upgraded = 3, .running = 2, .failed = 1, .waiting = 2}, "3 of 8 done, 2 running, 1 failed, 2 waiting"},
        {{.total = 4, .upgraded = 2, .upToDate = 1, .leftOut = 1}, "3 of 4 done (1 up to date), 1 left out"},
        {{.total = 3, .interrupted = 2, .silent = 1}, "0 of 3 done, 2 interrupted, 1 silent"},
        {{}, "0 of 0 done"},
    };
    for (const auto &c : cases) EXPECT_EQ(OverallLine(c.tally), c.line);
}

// A camera entry with a serial and one address, every other field left at its default.
FleetEntry Picked(const char *serial) {
    FleetEntry e;
    e.serial = serial;
    e.addresses = {"192.0.2.100"};
    return e;
}

// Out of a pipe: the overall line when a count changes, never per
// progress tick; on Ctrl-C the cameras not ended are interrupted.
TEST(FleetBoardTest, OverallLineWhenItChangesAndInterruptedOnStop) {
    char *text = nullptr;
    size_t size = 0;
    // The stream writes into a buffer that is only valid once the stream is closed, and is then
    // freed with free.
    FILE *out = ::open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
        // The tally below totals 5 from three picked cameras. The two trailing arguments account
        // for the one left out and the one silent.
        FleetBoard board(out, false, {Picked("A1"), Picked("B2"), Picked("C3")}, 1, 1);
        board.Begin(0);
        // 21 progress ticks for the first camera; none of them may add an overall line.
        for (int percent = 0; percent <= 100; percent += 5) {
            UpgradeProgress p{UpgradePhase::kJob};
            p.stage = 2;
            p.percent = percent;
            board.Show(0, p);
        }
        FleetEntry done = Picked("A1");
        done.outcome = FleetOutcome::kUpgraded;
        // The text passed to End is what the board prints for that camera, as "A1: upgraded".
        board.End(0, done, "upgraded");
        board.Begin(1);

        // A snapshot taken mid-run marks the running camera and the one not begun as interrupted,
        // each with its own reason. The finished camera keeps its outcome and start time.
        const std::vector<FleetEntry> stop = board.Snapshot();
        ASSERT_EQ(stop.size(), 3u);
        EXPECT_EQ(stop[0].outcome, FleetOutcome::kUpgraded);
        EXPECT_GT(stop[0].startedMs, 0);
        EXPECT_EQ(stop[1].outcome, FleetOutcome::kInterrupted);
        EXPECT_NE(stop[1].reason.find("still upgrading"), std::string::npos);
        EXPECT_EQ(stop[2].outcome, FleetOutcome::kInterrupted);
        EXPECT_NE(stop[2].reason.find("not begun"), std::string::npos);

        // The snapshot left the board itself unchanged: ending the second camera counts it as
        // failed, and the third still counts as waiting.
        FleetEntry failed = Picked("B2");
        failed.outcome = FleetOutcome::kFailed;
        board.End(1, failed, "failed: no reply");
        EXPECT_EQ(board.Tally(), (FleetTally{.total = 5, .upgraded = 1, .failed = 1, .waiting = 1, .leftOut = 1, .silent = 1}));
    }
    // Closed only after the board's scope ends, so anything the board writes on destruction is in
    // the buffer.
    std::fclose(out);
    const std::string shown(text, size);
    std::free(text);
    std::string overall;
    // Keeps only the overall lines, found by their " of 5 done".
    for (size_t at = 0, end; (end = shown.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = shown.substr(at, end - at);
        if (line.find(" of 5 done") != std::string::npos) overall += line + "\n";
    }
    // One line each for the start, the first Begin, its End, the second Begin and its End. The
    // lines change only when a count does, and the snapshot printed none.
    EXPECT_EQ(overall,
              "0 of 5 done, 3 waiting, 1 left out, 1 silent\n"
              "0 of 5 done, 1 running, 2 waiting, 1 left out, 1 silent\n"
              "1 of 5 done, 2 waiting, 1 left out, 1 silent\n"
              "1 of 5 done, 1 running, 1 waiting, 1 left out, 1 silent\n"
              "1 of 5 done, 1 failed, 1 waiting, 1 left out, 1 silent\n")
        << shown;
    EXPECT_NE(shown.find("A1: upgraded\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace tidectl
