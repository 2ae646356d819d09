// The properties the codec's fuzz targets check; the unit tests replay
// the kept corpora through the same functions. Each returns false when a
// property fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/memory.h"
#include "http/http.h"
#include "json/json.h"

namespace http_checks {

#define HTTP_CHECK(condition)           \
    do {                                \
        if (!(condition)) return false; \
    } while (0)

struct Record {
    CommonHttpMsg m;
    Record() { Common_Http_Init(&m); }
    ~Record() { Common_Http_Free(&m); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
};

struct Envelope {
    CommonJson *node = nullptr;
    Envelope() = default;
    ~Envelope() { Common_Json_Delete(node); }
    Envelope(const Envelope &) = delete;
    Envelope &operator=(const Envelope &) = delete;
};

inline bool SameText(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// What the record promises whatever bytes it was given.
inline bool InvariantsHold(const CommonHttpMsg &m) {
    HTTP_CHECK(m.nState <= COMMON_HTTP_STATE_COMPLETE);
    HTTP_CHECK(m.nHeaderNum >= 0 && m.nHeaderNum <= COMMON_HTTP_MAX_HEADERS);
    HTTP_CHECK(m.nContentLength <= COMMON_HTTP_MAX_CONTENT_LENGTH);
    if (m.pRecvBuf) {
        HTTP_CHECK(m.nRecvSize == COMMON_HTTP_RECV_BUF_SIZE - 1);
        HTTP_CHECK(0 <= m.nParsePos && m.nParsePos <= m.nRecvLen && m.nRecvLen <= m.nRecvSize);
        HTTP_CHECK(m.pRecvBuf[m.nRecvLen] == 0);
    }
    if (m.pBody) {
        HTTP_CHECK(0 <= m.nBodyLen && m.nBodyLen <= m.nContentLength);
        HTTP_CHECK(m.pBody[m.nBodyLen] == 0);
        if (!m.bBodyAlloc)
            HTTP_CHECK(m.pBody >= m.pRecvBuf && m.pBody + m.nBodyLen <= m.pRecvBuf + m.nRecvLen);
    }
    if (m.nState == COMMON_HTTP_STATE_COMPLETE && m.nContentLength > 0)
        HTTP_CHECK(m.pBody && m.nBodyLen == m.nContentLength);
    for (int i = 0; i < m.nHeaderNum; i++)
        HTTP_CHECK(m.stHeader[i].pszName && m.stHeader[i].pszValue);
    return true;
}

// The same message, whichever way its bytes were delivered.
inline bool SameMessage(const CommonHttpMsg &a, const CommonHttpMsg &b) {
    HTTP_CHECK(a.nState == b.nState && a.bResponse == b.bResponse && a.nMethod == b.nMethod);
    HTTP_CHECK(a.bKeepAlive == b.bKeepAlive && a.nCode == b.nCode);
    HTTP_CHECK(SameText(a.pszMethod, b.pszMethod) && SameText(a.pszUri, b.pszUri));
    HTTP_CHECK(SameText(a.pszCode, b.pszCode) && SameText(a.pszDescribe, b.pszDescribe));
    HTTP_CHECK(SameText(a.pszHttpVer, b.pszHttpVer));
    HTTP_CHECK(a.nHeaderNum == b.nHeaderNum && a.nContentLength == b.nContentLength);
    for (int i = 0; i < a.nHeaderNum; i++) {
        HTTP_CHECK(SameText(a.stHeader[i].pszName, b.stHeader[i].pszName));
        HTTP_CHECK(SameText(a.stHeader[i].pszValue, b.stHeader[i].pszValue));
    }
    HTTP_CHECK(a.nBodyLen == b.nBodyLen && (a.pBody == nullptr) == (b.pBody == nullptr));
    if (a.pBody) HTTP_CHECK(std::memcmp(a.pBody, b.pBody, static_cast<size_t>(a.nBodyLen)) == 0);
    return true;
}

// Input: one byte that seeds the piece sizes, then the message. Parsed in
// pieces until complete or failed, and the bytes the parser was shown
// parsed again in one call: both give the same record, or both fail.
inline bool SplitMatchesWhole(const uint8_t *data, size_t size) {
    if (size < 1) return true;
    uint32_t seed = data[0] * 2654435761u + 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const int len = static_cast<int>(size - 1);

    Record split;
    int offered = 0, consumed = 0;
    bool failed = false;
    while (consumed < len && split.m.nState != COMMON_HTTP_STATE_COMPLETE) {
        seed = seed * 1103515245u + 12345u;
        int piece = 1 + static_cast<int>((seed >> 16) % 97);
        if (piece > len - consumed) piece = len - consumed;
        int used = Common_Http_Parse(text + consumed, piece, &split.m);
        HTTP_CHECK(InvariantsHold(split.m));
        if (used < 0) {
            offered = consumed + piece;
            failed = true;
            break;
        }
        HTTP_CHECK(used > 0 && used <= piece);
        consumed += used;
        offered = consumed;
    }

    Record whole;
    int result = offered > 0 ? Common_Http_Parse(text, offered, &whole.m) : 0;
    HTTP_CHECK(InvariantsHold(whole.m));
    HTTP_CHECK((result < 0) == failed);
    if (failed) return true;
    HTTP_CHECK(result == offered);
    return SameMessage(split.m, whole.m);
}

// Envelope of a record, then its serialisation into *out. False in *made
// when a limit declines it (a head past its room, a credential rewritten
// past its bound); the result is false only when a property fails.
inline bool Reserialise(const CommonHttpMsg &parsed, std::string *out, bool *made) {
    *made = false;
    Envelope envelope;
    HTTP_CHECK(Common_Http_Http2Json(&parsed, &envelope.node) == 0 && envelope.node);
    // The printer must cope with whatever the envelope holds.
    char *printed = Common_Json_PrintUnformatted(envelope.node, nullptr);
    Common_Free(printed, __func__, __LINE__);

    Record reply;
    // A parsed message always maps back: its method is one of the four
    // and none of its texts can hold a line break.
    if (Common_Http_Json2Http(envelope.node, &reply.m) != 0) {
        HTTP_CHECK(Common_Json_GetItem(envelope.node, -1, "Header/Auth") != nullptr);
        return true;
    }
    int length = 0;
    char *text = Common_Http_Http2String(&reply.m, &length);
    if (!text) return true;
    out->assign(text, static_cast<size_t>(length));
    *made = true;
    return true;
}

// A datagram's bytes, used as far as they parse, go to an envelope, back
// to a record and a string, and are parsed again. The first rounds
// normalise (method case, status mapping, default headers, and a body's
// numbers, which take up to three: a Double printed with an exponent
// reads back integral, prints whole and reads back as a saturated
// Number); from then on the serialisation does not change, and what was
// written reads back whole.
inline constexpr int kEnvelopeSettleRounds = 4;

inline bool EnvelopeRoundTrips(const uint8_t *data, size_t size) {
    Record first;
    int used =
        Common_Http_Parse(reinterpret_cast<const char *>(data), static_cast<int>(size), &first.m);
    if (used <= 0 || first.m.nState == COMMON_HTTP_STATE_START_LINE) return true;
    std::string previous;
    bool made = false;
    HTTP_CHECK(Reserialise(first.m, &previous, &made));
    if (!made) return true;

    for (int round = 0; round < kEnvelopeSettleRounds; ++round) {
        Record again;
        used = Common_Http_Parse(previous.data(), static_cast<int>(previous.size()), &again.m);
        HTTP_CHECK(InvariantsHold(again.m));
        size_t head = previous.find("\r\n\r\n");
        HTTP_CHECK(head != std::string::npos);
        head += 4;
        bool fits = head <= static_cast<size_t>(COMMON_HTTP_RECV_BUF_SIZE - 1) &&
                    previous.size() - head <= static_cast<size_t>(COMMON_HTTP_MAX_CONTENT_LENGTH);
        if (!fits) return true;
        HTTP_CHECK(used == static_cast<int>(previous.size()));
        HTTP_CHECK(again.m.nState == COMMON_HTTP_STATE_COMPLETE);
        std::string next;
        HTTP_CHECK(Reserialise(again.m, &next, &made) && made);
        if (next == previous) return true;
        previous = next;
    }
    return false;
}

#undef HTTP_CHECK

}  // namespace http_checks
