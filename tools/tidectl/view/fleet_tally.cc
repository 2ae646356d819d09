/*
 * Builds the one-line summary of a fleet upgrade from a FleetTally's counts.
 */
#include "tidectl/view/fleet_tally.h"

#include <utility>

namespace tidectl {

std::string OverallLine(const FleetTally &t) {
    std::string line = std::to_string(t.Done()) + " of " + std::to_string(t.total) + " done";
    if (t.upToDate > 0) line += " (" + std::to_string(t.upToDate) + " up to date)";
    // The array fixes the order of the trailing counts, and upgraded is absent because it is
    // already inside Done(). For example, 2 upgraded, 1 up to date, 2 running and 1 failed of 8
    // give "3 of 8 done (1 up to date), 2 running, 1 failed".
    const std::pair<size_t, const char *> parts[] = {
        {t.running, "running"},         {t.failed, "failed"},     {t.waiting, "waiting"},
        {t.interrupted, "interrupted"}, {t.leftOut, "left out"}, {t.silent, "silent"},
    };
    for (const auto &[count, word] : parts)
        if (count > 0) line += ", " + std::to_string(count) + " " + word;
    return line;
}

}  // namespace tidectl
