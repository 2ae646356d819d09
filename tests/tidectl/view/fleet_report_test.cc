// The fleet's report for a site's records: written in either format,
// quoted so that any reason survives, read back into the cameras worth
// another try, and never left half written.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tidectl/commands/fleet_upgrade.h"
#include "tidectl/view/fleet_report.h"

namespace tidectl {
namespace {

// Builds one report row with two addresses, a fixed start time and a fractional duration, so every
// field the writers format is non-empty and shows up in the round-trip comparison.
FleetEntry Entry(const char *serial, const char *mac, FleetOutcome outcome, const char *reason) {
    FleetEntry e;
    e.serial = serial;
    e.mac = mac;
    e.addresses = {"192.0.2.101", "198.51.100.7"};
    e.oldVersion = "2.4.1";
    // Only an upgraded camera has a new version; every other outcome leaves it empty, so the
    // writers must carry empty fields too.
    e.newVersion = outcome == FleetOutcome::kUpgraded ? "2.5.0" : "";
    e.startedMs = 1797530523000;  // 2026-12-17T18:02:03Z
    e.seconds = 41.5;
    e.outcome = outcome;
    e.reason = reason;
    return e;
}

// Every outcome, and reasons that a careless writer would break.
std::vector<FleetEntry> Fleet() {
    // The row order matters: the round-trip test expects the failed, silent and interrupted
    // cameras back as retry targets in this order, at indices 0, 1 and 2.
    std::vector<FleetEntry> f;
    f.push_back(Entry("A31C24120001", "00:1a:2b:00:00:01", FleetOutcome::kUpgraded, ""));
    f.push_back(Entry("A31C24120002", "00:1a:2b:00:00:02", FleetOutcome::kUpToDate, ""));
    // The reason holds a colon, double quotes, commas, brackets and a line break, which CSV must
    // quote and double and JSON must escape for the text to read back unchanged.
    f.push_back(Entry("A31C24120003", "00:1a:2b:00:00:03", FleetOutcome::kFailed,
                      "failed in stage 5 (installing): \"flash\", erase at 0x40000, then\nwrite [flash]"));
    f.push_back(Entry("A31C24120004", "00:1a:2b:00:00:04", FleetOutcome::kLeftOut, "shares address 192.0.2.10 with X"));
    // Built without Entry, so there is no serial, address or version, and the start and duration
    // keep FleetEntry's defaults; the row is known only by its MAC.
    FleetEntry silent;
    silent.mac = "00:1a:2b:00:00:05";
    silent.outcome = FleetOutcome::kSilent;
    silent.reason = "no camera with this MAC answered discovery";
    f.push_back(silent);
    f.push_back(Entry("A31C24120006", "00:1a:2b:00:00:06", FleetOutcome::kInterrupted, "not begun, Ctrl-C"));
    return f;
}

// Compares field by field; SCOPED_TRACE tags each failure with the row index, and ASSERT_EQ on the
// size stops before indexing past the shorter vector.
void ExpectSame(const std::vector<FleetEntry> &a, const std::vector<FleetEntry> &b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].serial, b[i].serial);
        EXPECT_EQ(a[i].mac, b[i].mac);
        EXPECT_EQ(a[i].addresses, b[i].addresses);
        EXPECT_EQ(a[i].oldVersion, b[i].oldVersion);
        EXPECT_EQ(a[i].newVersion, b[i].newVersion);
        EXPECT_EQ(a[i].startedMs, b[i].startedMs);
        // EXPECT_DOUBLE_EQ tolerates the few-ULP drift a double may pick up when it is printed as
        // text and parsed back.
        EXPECT_DOUBLE_EQ(a[i].seconds, b[i].seconds);
        EXPECT_EQ(a[i].outcome, b[i].outcome);
        EXPECT_EQ(a[i].reason, b[i].reason);
    }
}

// The expected results show the quoting rule: a field is wrapped in quotes only when it holds a
// comma, quote, LF or CR, and each inner quote is doubled, so say "no" becomes "say ""no""" in
// quotes.
TEST(FleetReportTest, CsvQuotesCommasQuotesAndLineBreaks) {
    EXPECT_EQ(CsvField("plain text"), "plain text");
    EXPECT_EQ(CsvField("a, b"), "\"a, b\"");
    EXPECT_EQ(CsvField("say \"no\""), "\"say \"\"no\"\"\"");
    EXPECT_EQ(CsvField("one\ntwo"), "\"one\ntwo\"");
    EXPECT_EQ(CsvField("cr\r"), "\"cr\r\"");

    const std::string csv = ReportCsv(Fleet());
    // The header runs to the first CRLF, so records end in CRLF.
    EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "serial,mac,addresses,old_version,new_version,started,seconds,outcome,reason");
    // The row shows addresses joined by one space, the start as a UTC ISO time, seconds as 41.5,
    // and the empty reason as nothing between the last comma and the CRLF.
    EXPECT_NE(csv.find("A31C24120001,00:1a:2b:00:00:01,192.0.2.101 198.51.100.7,2.4.1,2.5.0,2026-12-17T18:02:03Z,41.5,"
                       "upgraded,\r\n"),
              std::string::npos)
        << csv;
    // Outcomes are written in snake case; the commas around them show that outcome is not the last
    // column.
    EXPECT_NE(csv.find(",up_to_date,"), std::string::npos);
    EXPECT_NE(csv.find(",left_out,"), std::string::npos);
}

// Each format is written from Fleet(), parsed back and compared whole; then only the failed,
// silent and interrupted rows must come back as retry targets, while upgraded, up-to-date and
// left-out rows are dropped.
TEST(FleetReportTest, BothFormatsReadBackWholeAndGiveTheCamerasToRetry) {
    for (ReportFormat format : {ReportFormat::kJson, ReportFormat::kCsv}) {
        SCOPED_TRACE(format == ReportFormat::kJson ? "json" : "csv");
        const std::string text = format == ReportFormat::kJson ? ReportJson(Fleet()) : ReportCsv(Fleet());
        std::vector<FleetEntry> back;
        std::string error;
        ASSERT_TRUE(ParseReport(format, text, &back, &error)) << error << "\n" << text;
        ExpectSame(back, Fleet());

        const std::vector<FleetWanted> retry = RetryTargets(back);
        ASSERT_EQ(retry.size(), 3u);
        EXPECT_EQ(retry[0].serial, "A31C24120003");
        EXPECT_EQ(retry[0].mac, "00:1a:2b:00:00:03");
        EXPECT_EQ(retry[1].serial, "");  // silent, named by its MAC
        EXPECT_EQ(retry[1].mac, "00:1a:2b:00:00:05");
        EXPECT_EQ(retry[2].serial, "A31C24120006");
    }
    // The JSON keys are the report's documented ones.
    const std::string json = ReportJson({Fleet()[0]});
    // Checked by substring on a one-row report, which proves each key appears but not its order or
    // nesting.
    for (const char *key : {"\"serial\"", "\"mac\"", "\"addresses\"", "\"old_version\"", "\"new_version\"", "\"started\"",
                            "\"seconds\"", "\"outcome\"", "\"reason\""})
        EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
}

// The test expects header names matched whatever their letter case and in any order, absent
// columns allowed, bare LF accepted, blank lines skipped, "up to date" read as kUpToDate, and one
// camera listed twice giving a single retry target.
TEST(FleetReportTest, ACsvFromASpreadsheetStillReads) {
    // Columns moved round, LF line ends, a blank line, the table's spelling
    // of an outcome, a camera retried once though listed twice.
    const std::string csv =
        "Outcome,MAC,Serial,Reason\n"
        "failed,00:1A:2B:00:00:03,A31C24120003,\"no, really\"\n"
        "\n"
        "up to date,00:1a:2b:00:00:02,A31C24120002,\n"
        "failed,00:1a:2b:00:00:03,A31C24120003,again\n";
    std::vector<FleetEntry> back;
    std::string error;
    ASSERT_TRUE(ParseReport(ReportFormat::kCsv, csv, &back, &error)) << error;
    // Three records from four lines after the header: the blank line counts as none.
    ASSERT_EQ(back.size(), 3u);
    // The quoted reason keeps its comma and loses its enclosing quotes.
    EXPECT_EQ(back[0].reason, "no, really");
    EXPECT_EQ(back[1].outcome, FleetOutcome::kUpToDate);
    const std::vector<FleetWanted> retry = RetryTargets(back);
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].serial, "A31C24120003");
}

// Each case pairs a bad input with a fragment that the error must contain, so messages name the
// fault and, for a record, its number counted from 1.
TEST(FleetReportTest, WhatIsNoReportIsRefusedWithWhy) {
    const struct {
        ReportFormat format;
        const char *text;
        const char *why;
    } cases[] = {
        {ReportFormat::kJson, "{\"serial\":\"A\"}", "not an array"},
        {ReportFormat::kJson, "[{\"serial\":\"A\",", "not JSON"},
        {ReportFormat::kJson, "[{\"serial\":\"A\",\"outcome\":\"exploded\"}]", "camera 1: unknown outcome 'exploded'"},
        {ReportFormat::kJson, "[{\"serial\":\"A\",\"outcome\":\"failed\",\"addresses\":\"192.0.2.1\"}]", "not an array"},
        {ReportFormat::kJson, "[{\"outcome\":\"failed\"}]", "without serial number and MAC"},
        {ReportFormat::kCsv, "", "no header line"},
        {ReportFormat::kCsv, "serial,mac,reason\nA,,failed\n", "no column 'outcome'"},
        {ReportFormat::kCsv, "serial,mac,outcome,reason\nA,,failed,\"never closed\n", "never ends"},
        {ReportFormat::kCsv, "serial,mac,outcome,started\nA,,failed,yesterday\n", "record 1: started"},
        {ReportFormat::kNone, "[]", ".json or a .csv"},
    };
    for (const auto &c : cases) {
        std::vector<FleetEntry> out;
        std::string error;
        // EXPECT rather than ASSERT, so every case still runs after one fails.
        EXPECT_FALSE(ParseReport(c.format, c.text, &out, &error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
    }
    // Only the extension of the last path component counts, whatever its letter case:
    // "dir.json/report" has none and gives kNone.
    EXPECT_EQ(ReportFormatOf("site/Report.JSON"), ReportFormat::kJson);
    EXPECT_EQ(ReportFormatOf("report.csv"), ReportFormat::kCsv);
    EXPECT_EQ(ReportFormatOf("report.txt"), ReportFormat::kNone);
    EXPECT_EQ(ReportFormatOf("dir.json/report"), ReportFormat::kNone);
}

// Gives each test its own directory, so Names() can show exactly what a write left behind.
class ReportFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, hence the mutable std::string passed through
        // data().
        std::string templ = ::testing::TempDir() + "fleet_report_test.XXXXXX";
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // Removes files only; rmdir then succeeds only if nothing else was created in the
        // directory.
        for (const std::string &name : Names()) ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
    }
    // Lists entries other than . and .. in readdir's order, which is unspecified; it returns an
    // empty list when the directory cannot be opened.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        DIR *d = ::opendir(dir_.c_str());
        if (!d) return out;
        while (dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        ::closedir(d);
        return out;
    }
    std::string dir_;
};

TEST_F(ReportFileTest, WrittenWholeOverTheOldOneAndReadBack) {
    const std::string path = dir_ + "/site.csv";
    // Seeded with other text, so the test proves that WriteReport replaces an existing file.
    std::ofstream(path) << "an older report";
    std::string error;
    ASSERT_TRUE(WriteReport(path, Fleet(), &error)) << error;
    // Checking the whole listing catches any temporary file the write leaves behind.
    EXPECT_EQ(Names(), std::vector<std::string>{"site.csv"});  // no temporary file left
    std::vector<FleetEntry> back;
    ASSERT_TRUE(ReadReport(path, &back, &error)) << error;
    ExpectSame(back, Fleet());

    // A missing parent directory must fail with an error naming where the file could not be
    // written, and a missing file must fail on read.
    EXPECT_FALSE(WriteReport(dir_ + "/none/site.json", Fleet(), &error));
    EXPECT_NE(error.find("cannot write in"), std::string::npos) << error;
    EXPECT_FALSE(ReadReport(dir_ + "/missing.json", &back, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

}  // namespace
}  // namespace tidectl
