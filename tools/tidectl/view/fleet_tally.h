// Where an upgrade of several cameras stands, in one line: "3 of 8 done,
// 2 running, 1 failed, 2 waiting".
#pragma once

#include <cstddef>
#include <string>

namespace tidectl {

struct FleetTally {
    size_t total = 0;  // every camera of the command, left out and silent ones included
    size_t upgraded = 0;
    size_t upToDate = 0;
    size_t running = 0;
    size_t failed = 0;
    size_t waiting = 0;
    size_t interrupted = 0;
    size_t leftOut = 0;
    size_t silent = 0;

    bool operator==(const FleetTally &) const = default;
    // Done: upgraded, or up to date already.
    size_t Done() const { return upgraded + upToDate; }
};

// Every count that is not zero, after "N of M done"; the up-to-date
// ones among the done in brackets.
std::string OverallLine(const FleetTally &tally);

}  // namespace tidectl
