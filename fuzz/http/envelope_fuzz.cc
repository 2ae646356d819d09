// Parsed messages turned into envelopes, back into records and strings,
// and parsed again. One round normalises (method case, status mapping,
// default headers); from then on the serialisation must not change.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "http/http.h"
#include "json/json.h"
#include "record_check.h"

using http_fuzz::CheckInvariants;
using http_fuzz::Require;

namespace {

// Envelope of a record, then its serialisation; false when a limit
// declines it (a head past its room, a credential past its bound).
bool Reserialise(const CommonHttpMsg &parsed, std::string *out) {
    CommonJson *envelope = nullptr;
    Require(Common_Http_Http2Json(&parsed, &envelope) == 0 && envelope);
    // The printer must cope with whatever the envelope holds.
    char *printed = Common_Json_PrintUnformatted(envelope, nullptr);
    Common_Free(printed, __func__, __LINE__);

    CommonHttpMsg reply;
    Common_Http_Init(&reply);
    bool ok = Common_Http_Json2Http(envelope, &reply) == 0;
    // A parsed message always maps back: its method is one of the four and
    // none of its texts can hold a line break. Only a Digest credential
    // rewritten past its bound may be refused.
    Require(ok || Common_Json_GetItem(envelope, -1, "Header/Auth"));
    if (!ok) {
        Common_Http_Free(&reply);
        Common_Json_Delete(envelope);
        return false;
    }
    int length = 0;
    char *text = Common_Http_Http2String(&reply, &length);
    if (text) out->assign(text, static_cast<size_t>(length));
    Common_Http_Free(&reply);
    Common_Json_Delete(envelope);
    return text != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    CommonHttpMsg first;
    Common_Http_Init(&first);
    // A datagram is used as far as it was parsed, complete or not.
    if (Common_Http_Parse(reinterpret_cast<const char *>(data), static_cast<int>(size), &first) <= 0 ||
        first.nState == COMMON_HTTP_STATE_START_LINE) {
        Common_Http_Free(&first);
        return 0;
    }
    std::string once;
    bool made = Reserialise(first, &once);
    Common_Http_Free(&first);
    if (!made) return 0;

    CommonHttpMsg second;
    Common_Http_Init(&second);
    int used = Common_Http_Parse(once.data(), static_cast<int>(once.size()), &second);
    CheckInvariants(second);
    size_t head = once.find("\r\n\r\n") + 4;
    bool fits = head <= static_cast<size_t>(COMMON_HTTP_RECV_BUF_SIZE - 1) &&
                once.size() - head <= static_cast<size_t>(COMMON_HTTP_MAX_CONTENT_LENGTH);
    if (!fits) {
        Common_Http_Free(&second);
        return 0;
    }
    // What we write, we read back whole.
    Require(used == static_cast<int>(once.size()) && second.nState == COMMON_HTTP_STATE_COMPLETE);
    std::string twice;
    Require(Reserialise(second, &twice));
    Require(twice == once);
    Common_Http_Free(&second);
    return 0;
}
