// The record of an upgrade of several cameras that a site keeps: one entry
// per camera the command named or found, written as JSON or CSV, and read
// back to upgrade again the cameras that did not make it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tidectl {

// A report larger than this is no report of ours: reading it stops there.
inline constexpr uint64_t kFleetReportMaxBytes = 16 << 20;

enum class FleetOutcome {
    kUpgraded,
    kUpToDate,     // already ran the file's version: left alone
    kFailed,       // the camera or its job said why
    kLeftOut,      // never started: a shared address, or the PC's check refused the file for it
    kSilent,       // named, but never answered discovery
    kInterrupted,  // still waiting or running when Ctrl-C stopped the fleet
};

// The report's spelling (snake_case, one word each) and the table's.
const char *OutcomeKey(FleetOutcome outcome);
const char *OutcomeText(FleetOutcome outcome);
bool OutcomeOfKey(const std::string &key, FleetOutcome *out);
// The outcomes worth another try with the same file.
bool RetryWorthy(FleetOutcome outcome);

struct FleetEntry {
    std::string serial;
    std::string mac;
    std::vector<std::string> addresses;  // the one it answers on now first
    std::string oldVersion, newVersion;
    int64_t startedMs = 0;  // wall clock, ms since the epoch; 0 when it never started
    double seconds = 0;
    FleetOutcome outcome = FleetOutcome::kFailed;
    std::string reason;  // why, for every outcome but upgraded and up to date
};

enum class ReportFormat { kNone, kJson, kCsv };
// By the file name's extension (any case).
ReportFormat ReportFormatOf(const std::string &path);

// "2026-12-17T18:02:03Z", or "" for 0.
std::string IsoUtc(int64_t epochMs);
bool ParseIsoUtc(const std::string &text, int64_t *epochMs);

std::string ReportJson(const std::vector<FleetEntry> &entries);
std::string ReportCsv(const std::vector<FleetEntry> &entries);
// One CSV field as RFC 4180 quotes it: in quotes, quotes doubled, when it
// holds a comma, a quote or a line break.
std::string CsvField(const std::string &text);

// Written whole or not at all: a temporary file beside it, renamed over
// it. False with *error.
bool WriteReport(const std::string &path, const std::vector<FleetEntry> &entries, std::string *error);
// Either format, by extension. False with *error (the file and what is
// wrong in it).
bool ReadReport(const std::string &path, std::vector<FleetEntry> *out, std::string *error);
bool ParseReport(ReportFormat format, const std::string &text, std::vector<FleetEntry> *out, std::string *error);

}  // namespace tidectl
