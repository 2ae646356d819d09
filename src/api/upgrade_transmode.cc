#include "api/resource.h"
#include "api/upgrade_common.h"

namespace {
// TFTP (bit 1), FTP (bit 3) and a file already on the camera (bit 7).
constexpr int kSupportedTransModes = 138;
}  // namespace

int updateTransModeProc(const char *, CommonJson *, CommonJson **reply) {
    CommonJson *out = upgrade_api::NewReply(0);
    if (!out || !Common_Json_SetAttrValue(out, -1, "Data/TransModeMask", COMMON_JSON_NUMBER, nullptr,
                                          kSupportedTransModes, 0)) {
        Common_Json_Delete(out);
        return -1;
    }
    if (reply) {
        *reply = out;
    } else {
        Common_Json_Delete(out);
    }
    return 0;
}
