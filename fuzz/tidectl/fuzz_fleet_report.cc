// Fleet reports of arbitrary text, in both formats: a report that reads
// is written back in a form that reads again to the very same report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tidectl/view/fleet_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (tidectl::ReportFormat format : {tidectl::ReportFormat::kJson, tidectl::ReportFormat::kCsv}) {
        const bool json = format == tidectl::ReportFormat::kJson;
        std::vector<tidectl::FleetEntry> first;
        std::string error;
        if (!tidectl::ParseReport(format, text, &first, &error)) {
            if (error.empty()) std::abort();
            continue;
        }
        // The writer rounds and normalises once; from then on nothing moves.
        const std::string written = json ? tidectl::ReportJson(first) : tidectl::ReportCsv(first);
        std::vector<tidectl::FleetEntry> second;
        if (!tidectl::ParseReport(format, written, &second, &error)) std::abort();
        if (second.size() != first.size()) std::abort();
        if ((json ? tidectl::ReportJson(second) : tidectl::ReportCsv(second)) != written) std::abort();
    }
    return 0;
}
