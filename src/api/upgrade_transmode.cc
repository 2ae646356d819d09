#include "api/resource.h"
#include "api/upgrade_common.h"

namespace {
// TFTP (bit 1), FTP (bit 3) and a file already on the camera (bit 7).
constexpr int kSupportedTransModes = 138;
}  // namespace

int updateTransModeProc(const char *, CommonJson *, CommonJson **reply) {
    return upgrade_api::ReplyWithNumber(reply, "Data/TransModeMask", kSupportedTransModes);
}
