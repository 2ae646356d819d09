/*
 * Writes and reads the record of a fleet upgrade as a JSON array or a CSV table with the same nine
 * columns, the format chosen by the file's extension. ReportJson and ReportCsv turn FleetEntry
 * records into text, and WriteReport saves that text through OutputFile. ReadReport reads a capped
 * amount of text, and ParseReport hands it to the JSON or the CSV parser. Both parsers first
 * gather each camera into text cells indexed by Column; EntryOf then converts and validates those
 * cells, so both formats obey one set of rules. Outcomes map to and from their key and text
 * spellings through kOutcomes.
 */
#include "tidectl/view/fleet_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tidectl/fd.h"
#include "tidectl/json_doc.h"
#include "tidectl/output_file.h"

namespace tidectl {

namespace {

constexpr int kReportFileMode = 0644;
// The report's columns, in the order they are written.
enum Column : size_t { kSerial, kMac, kAddresses, kOldVersion, kNewVersion, kStarted, kSeconds, kOutcome, kReason, kColumnCount };
// Indexed by Column, so these names must stay in the same order as the enum.
constexpr const char *kColumns[kColumnCount] = {"serial", "mac",  "addresses", "old_version", "new_version",
                                                "started", "seconds", "outcome", "reason"};

struct OutcomeName {
    FleetOutcome outcome;
    const char *key;
    const char *text;
};
// The key is what reports write; OutcomeOfKey also accepts the text spelling.
constexpr OutcomeName kOutcomes[] = {
    {FleetOutcome::kUpgraded, "upgraded", "upgraded"},
    {FleetOutcome::kUpToDate, "up_to_date", "up to date"},
    {FleetOutcome::kFailed, "failed", "failed"},
    {FleetOutcome::kLeftOut, "left_out", "left out"},
    {FleetOutcome::kSilent, "silent", "silent"},
    {FleetOutcome::kInterrupted, "interrupted", "interrupted"},
};

std::string Lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string SecondsText(double seconds) {
    char buf[32];
    // One decimal: 12.345 gives "12.3".
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
}

std::string JoinAddresses(const std::vector<std::string> &addresses) {
    std::string out;
    for (const std::string &a : addresses) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Splits at single blanks and drops empty pieces: "a  b" gives {"a", "b"}, the inverse of
// JoinAddresses.
std::vector<std::string> SplitAddresses(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// One entry from its columns by name; false with *error.
bool EntryOf(const std::string (&cells)[kColumnCount], FleetEntry *e, std::string *error) {
    // An empty started or seconds cell leaves that field as FleetEntry sets it. An empty outcome
    // fails, since no table entry matches it.
    e->serial = cells[kSerial];
    e->mac = cells[kMac];
    e->addresses = SplitAddresses(cells[kAddresses]);
    e->oldVersion = cells[kOldVersion];
    e->newVersion = cells[kNewVersion];
    if (!cells[kStarted].empty() && !ParseIsoUtc(cells[kStarted], &e->startedMs)) {
        *error = "started is not a UTC time like 2026-12-17T18:02:03Z: '" + cells[kStarted] + "'";
        return false;
    }
    if (!cells[kSeconds].empty()) {
        char *end = nullptr;
        // The whole cell must parse as a finite number that is not negative: "12.5s" fails because
        // end stops at 's'.
        e->seconds = std::strtod(cells[kSeconds].c_str(), &end);
        if (*end != '\0' || !std::isfinite(e->seconds) || e->seconds < 0) {
            *error = "seconds is not a number: '" + cells[kSeconds] + "'";
            return false;
        }
    }
    if (!OutcomeOfKey(cells[kOutcome], &e->outcome)) {
        *error = "unknown outcome '" + cells[kOutcome] + "'";
        return false;
    }
    e->reason = cells[kReason];
    if (e->serial.empty() && e->mac.empty()) {
        *error = "a camera without serial number and MAC";
        return false;
    }
    return true;
}

bool ParseJsonReport(const std::string &text, std::vector<FleetEntry> *out, std::string *error) {
    JsonPtr doc = ParseJson(text, error);
    if (!doc) return false;
    // The low byte of type holds the node's kind, so it is masked before each comparison.
    if ((doc->type & 0xFF) != COMMON_JSON_ARRAY) {
        *error = "not an array of cameras";
        return false;
    }
    for (int index = 0; index < doc->arrayCount; ++index) {
        CommonJson *item = Common_cJSON_GetArrayItem(doc.get(), index);
        const std::string where = "camera " + std::to_string(index + 1) + ": ";
        if (!item || (item->type & 0xFF) != COMMON_JSON_OBJECT) {
            *error = where + "not an object";
            return false;
        }
        std::string cells[kColumnCount];
        for (size_t c = 0; c < kColumnCount; ++c) {
            CommonJson *member = NodeAt(item, kColumns[c]);
            // A missing or null member leaves its cell empty, just as an absent CSV column does.
            if (!member || (member->type & 0xFF) == COMMON_JSON_NULL) continue;
            const int type = member->type & 0xFF;
            if (c == kAddresses) {
                if (type != COMMON_JSON_ARRAY) {
                    *error = where + "addresses is not an array";
                    return false;
                }
                std::vector<std::string> addresses;
                for (int k = 0; k < member->arrayCount; ++k) {
                    CommonJson *a = Common_cJSON_GetArrayItem(member, k);
                    if (!a || (a->type & 0xFF) != COMMON_JSON_STRING || !a->value) {
                        *error = where + "an address that is not text";
                        return false;
                    }
                    addresses.emplace_back(a->value);
                }
                cells[c] = JoinAddresses(addresses);
            } else if (c == kSeconds) {
                // Numbers become text so that EntryOf parses them like CSV cells: 12 gives "12",
                // and 12.34 gives "12.3" through SecondsText.
                if (type == COMMON_JSON_NUMBER) cells[c] = std::to_string(member->intValue);
                else if (type == COMMON_JSON_DOUBLE) cells[c] = SecondsText(member->doubleValue);
                else {
                    *error = where + "seconds is not a number";
                    return false;
                }
            } else if (type == COMMON_JSON_STRING && member->value) {
                cells[c] = member->value;
            } else {
                *error = where + kColumns[c] + " is not text";
                return false;
            }
        }
        FleetEntry e;
        if (!EntryOf(cells, &e, error)) {
            *error = where + *error;
            return false;
        }
        out->push_back(std::move(e));
    }
    return true;
}

// RFC 4180 records: fields split at commas, quoted fields holding commas,
// doubled quotes and line breaks; CRLF or LF between records.
bool SplitCsv(const std::string &text, std::vector<std::vector<std::string>> *records, std::string *error) {
    // quoted is true inside quotes; wasQuoted marks a field that opened with a quote, after which
    // only a comma or a line end may follow, so "a"b fails. line counts line breaks, including
    // those inside quotes, for the messages.
    std::vector<std::string> record;
    std::string field;
    bool quoted = false, wasQuoted = false;
    size_t line = 1;
    auto endField = [&]() {
        record.push_back(std::move(field));
        field.clear();
        wasQuoted = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                if (c == '\n') ++line;
                field += c;
            }
            continue;
        }
        // A quote opens a field only at its start; elsewhere it is kept as an ordinary character.
        if (c == '"' && field.empty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            endField();
        } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            if (c == '\r') ++i;
            endField();
            records->push_back(std::move(record));
            record.clear();
            ++line;
        } else if (wasQuoted) {
            *error = "line " + std::to_string(line) + ": text after a quoted field";
            return false;
        } else {
            field += c;
        }
    }
    if (quoted) {
        *error = "line " + std::to_string(line) + ": a quoted field never ends";
        return false;
    }
    // A last record without a line break is still kept; a text that ends in a line break adds no
    // empty record, and an empty text gives none.
    if (!field.empty() || wasQuoted || !record.empty()) {
        endField();
        records->push_back(std::move(record));
    }
    return true;
}

bool ParseCsvReport(const std::string &text, std::vector<FleetEntry> *out, std::string *error) {
    std::vector<std::vector<std::string>> records;
    if (!SplitCsv(text, &records, error)) return false;
    if (records.empty()) {
        *error = "no header line";
        return false;
    }
    // Columns by their names in the header, so that a spreadsheet that
    // moved them round still reads.
    size_t at[kColumnCount];
    // A column not in the header gets the header size as its index, meaning absent. Names are
    // matched without regard to case, and if a name appears twice the last one wins.
    for (size_t c = 0; c < kColumnCount; ++c) {
        at[c] = records[0].size();
        for (size_t h = 0; h < records[0].size(); ++h)
            if (Lower(records[0][h]) == kColumns[c]) at[c] = h;
        // Only serial, mac and outcome must be in the header.
        if (at[c] == records[0].size() && (c == kSerial || c == kMac || c == kOutcome)) {
            *error = std::string("the header line has no column '") + kColumns[c] + "'";
            return false;
        }
    }
    for (size_t r = 1; r < records.size(); ++r) {
        const std::vector<std::string> &record = records[r];
        if (record.size() == 1 && record[0].empty()) continue;  // a blank line
        std::string cells[kColumnCount];
        for (size_t c = 0; c < kColumnCount; ++c)
            if (at[c] < record.size()) cells[c] = record[at[c]];
        FleetEntry e;
        if (!EntryOf(cells, &e, error)) {
            *error = "record " + std::to_string(r) + ": " + *error;
            return false;
        }
        out->push_back(std::move(e));
    }
    return true;
}

}  // namespace

const char *OutcomeKey(FleetOutcome outcome) {
    for (const OutcomeName &n : kOutcomes)
        if (n.outcome == outcome) return n.key;
    // A value not in the table is written as "failed".
    return "failed";
}

const char *OutcomeText(FleetOutcome outcome) {
    for (const OutcomeName &n : kOutcomes)
        if (n.outcome == outcome) return n.text;
    return "failed";
}

bool OutcomeOfKey(const std::string &key, FleetOutcome *out) {
    // The table's spelling too, for a report someone typed.
    const std::string lower = Lower(key);
    for (const OutcomeName &n : kOutcomes) {
        if (lower != n.key && lower != n.text) continue;
        *out = n.outcome;
        return true;
    }
    return false;
}

bool RetryWorthy(FleetOutcome outcome) {
    // True for failed, silent and interrupted cameras only.
    return outcome == FleetOutcome::kFailed || outcome == FleetOutcome::kSilent ||
           outcome == FleetOutcome::kInterrupted;
}

ReportFormat ReportFormatOf(const std::string &path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // The extension counts only if the last dot comes after the last slash: "out.d/report" gives
    // kNone, and "Run.CSV" gives kCsv.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return ReportFormat::kNone;
    const std::string ext = Lower(path.substr(dot + 1));
    if (ext == "json") return ReportFormat::kJson;
    if (ext == "csv") return ReportFormat::kCsv;
    return ReportFormat::kNone;
}

std::string IsoUtc(int64_t epochMs) {
    // No start time gives an empty cell, which EntryOf skips when the report is read back;
    // milliseconds are dropped.
    if (epochMs <= 0) return "";
    const time_t t = static_cast<time_t>(epochMs / 1000);
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

bool ParseIsoUtc(const std::string &text, int64_t *epochMs) {
    struct tm tm {};
    int consumed = 0;
    // %n records how much was matched, so any trailing text, or a missing Z, makes consumed differ
    // from the size and fails.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        static_cast<size_t>(consumed) != text.size())
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm reads the fields as UTC, not local time; the parsed value has whole seconds.
    const time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) return false;
    *epochMs = static_cast<int64_t>(t) * 1000;
    return true;
}

std::string CsvField(const std::string &text) {
    // Quoted only when needed: a"b becomes "a""b", and a,b becomes "a,b" in quotes.
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string ReportCsv(const std::vector<FleetEntry> &entries) {
    std::string out;
    for (size_t c = 0; c < kColumnCount; ++c) {
        if (c) out += ',';
        out += kColumns[c];
    }
    // CRLF ends each record, as RFC 4180 has it; SplitCsv accepts this and plain LF.
    out += "\r\n";
    for (const FleetEntry &e : entries) {
        const std::string cells[kColumnCount] = {e.serial,        e.mac,           JoinAddresses(e.addresses),
                                                 e.oldVersion,    e.newVersion,    IsoUtc(e.startedMs),
                                                 SecondsText(e.seconds), OutcomeKey(e.outcome), e.reason};
        for (size_t c = 0; c < kColumnCount; ++c) {
            if (c) out += ',';
            out += CsvField(cells[c]);
        }
        out += "\r\n";
    }
    return out;
}

std::string ReportJson(const std::vector<FleetEntry> &entries) {
    JsonPtr list = NewArray();
    for (const FleetEntry &e : entries) {
        JsonPtr item = NewObject();
        SetText(item.get(), "serial", e.serial);
        SetText(item.get(), "mac", e.mac);
        JsonPtr addresses = NewArray();
        for (const std::string &a : e.addresses) {
            JsonPtr text(Common_Json_New(nullptr, COMMON_JSON_STRING, a.c_str(), 0, 0));
            Append(addresses.get(), std::move(text));
        }
        SetNode(item.get(), "addresses", std::move(addresses));
        SetText(item.get(), "old_version", e.oldVersion);
        SetText(item.get(), "new_version", e.newVersion);
        SetText(item.get(), "started", IsoUtc(e.startedMs));
        // Rounded to one decimal, matching the CSV's SecondsText.
        SetDouble(item.get(), "seconds", std::round(e.seconds * 10) / 10);
        SetText(item.get(), "outcome", OutcomeKey(e.outcome));
        SetText(item.get(), "reason", e.reason);
        Append(list.get(), std::move(item));
    }
    return PrintJson(list.get(), true) + "\n";
}

bool ParseReport(ReportFormat format, const std::string &text, std::vector<FleetEntry> *out, std::string *error) {
    // Cleared first, so results never mix with what the vector held before.
    out->clear();
    switch (format) {
        case ReportFormat::kJson: return ParseJsonReport(text, out, error);
        case ReportFormat::kCsv: return ParseCsvReport(text, out, error);
        case ReportFormat::kNone: break;
    }
    *error = "a report is a .json or a .csv file";
    return false;
}

bool WriteReport(const std::string &path, const std::vector<FleetEntry> &entries, std::string *error) {
    const ReportFormat format = ReportFormatOf(path);
    if (format == ReportFormat::kNone) {
        *error = path + ": a report is a .json or a .csv file";
        return false;
    }
    const std::string text = format == ReportFormat::kJson ? ReportJson(entries) : ReportCsv(entries);
    const size_t slash = path.rfind('/');
    // dir is used only in the error message for a failed open.
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // Synced before it takes the name: the report outlives a power cut of the PC.
    OutputFile out;
    if (!out.Open(path, kReportFileMode, error)) {
        *error = "cannot write in " + dir + ": " + *error;
        return false;
    }
    if (!out.Write(text)) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!out.Commit(error)) {
        *error = "cannot write " + path + ": " + *error;
        return false;
    }
    return true;
}

bool ReadReport(const std::string &path, std::vector<FleetEntry> *out, std::string *error) {
    const ReportFormat format = ReportFormatOf(path);
    if (format == ReportFormat::kNone) {
        *error = path + ": a report is a .json or a .csv file";
        return false;
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // Reading stops with an error as soon as the text passes kFleetReportMaxBytes.
        if (text.size() > kFleetReportMaxBytes) {
            *error = path + " is larger than a report (" + std::to_string(kFleetReportMaxBytes) + " bytes)";
            return false;
        }
    }
    if (!ParseReport(format, text, out, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace tidectl
