// Pack descriptions of arbitrary text, in both formats: a description
// that parses stays within what the camera takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tidectl/upgrade_file/pack_description.h"
#include "upgrade/bupf_format.h"
#include "upgrade/rpuf_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Inputs over 64 KiB are skipped, which keeps each run short.
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (tidectl::UpgradeFormat format : {tidectl::UpgradeFormat::kRpuf, tidectl::UpgradeFormat::kBupf}) {
        tidectl::PackDescription d;
        std::string error;
        if (!tidectl::PackDescription_Parse(format, text, "base", &d, &error)) {
            // A refused description must say why: a refusal with an empty message traps.
            if (error.empty()) std::abort();
            continue;
        }
        const bool rpuf = format == tidectl::UpgradeFormat::kRpuf;
        // A parsed description holds at least one board and one item in either format.
        if (d.boards.empty() || d.items.empty()) std::abort();
        // The item and board limits are the chosen format's own: RPUF parts and board slots, or
        // BUPF packages and boards.
        if (d.items.size() > (rpuf ? static_cast<size_t>(RPU_MAX_PARTS) : BUPF_MAX_PACKAGES)) std::abort();
        if (d.boards.size() > (rpuf ? static_cast<size_t>(RPU_BOARD_SLOTS) : BUPF_MAX_BOARDS)) std::abort();
        for (const tidectl::PackItem &item : d.items) {
            // Both formats are held to the BUPF path-name limit; named partitions also to the
            // shorter partition-name limit.
            if (item.name.size() > BUPF_MAX_PATH_NAME) std::abort();
            if (item.type == BUPF_TYPE_NAMED_PARTITION && item.name.size() > BUPF_MAX_PARTITION_NAME) std::abort();
        }
    }
    return 0;
}
