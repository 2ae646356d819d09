// Checks shared by the codec's fuzz targets.
#pragma once

#include <cstdlib>
#include <cstring>

#include "http/http.h"

namespace http_fuzz {

// Aborts at once on a failed condition, so the fuzzer keeps the input as a crash; nothing is freed
// first.
inline void Require(bool condition) {
    if (!condition) std::abort();
}

// Two null pointers count as equal and a null never equals a set text; only when both are set are
// the contents compared.
inline bool SameText(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

// What the record promises whatever bytes it was given.
inline void CheckInvariants(const CommonHttpMsg &m) {
    Require(m.nState <= COMMON_HTTP_STATE_COMPLETE);
    Require(m.nHeaderNum >= 0 && m.nHeaderNum <= COMMON_HTTP_MAX_HEADERS);
    Require(m.nContentLength <= COMMON_HTTP_MAX_CONTENT_LENGTH);
    if (m.pRecvBuf) {
        // A receive buffer's room is one byte short of its size, leaving space for the terminating
        // zero checked two lines down.
        Require(m.nRecvSize == COMMON_HTTP_RECV_BUF_SIZE - 1);
        Require(0 <= m.nParsePos && m.nParsePos <= m.nRecvLen && m.nRecvLen <= m.nRecvSize);
        Require(m.pRecvBuf[m.nRecvLen] == 0);
    }
    if (m.pBody) {
        Require(0 <= m.nBodyLen && m.nBodyLen <= m.nContentLength);
        Require(m.pBody[m.nBodyLen] == 0);
        // A body that was not allocated on its own must lie wholly inside the bytes received so
        // far.
        if (!m.bBodyAlloc)
            Require(m.pBody >= m.pRecvBuf && m.pBody + m.nBodyLen <= m.pRecvBuf + m.nRecvLen);
    }
    // A complete message that declared a length must hold its whole body.
    if (m.nState == COMMON_HTTP_STATE_COMPLETE && m.nContentLength > 0)
        Require(m.pBody && m.nBodyLen == m.nContentLength);
    for (int i = 0; i < m.nHeaderNum; i++) Require(m.stHeader[i].pszName && m.stHeader[i].pszValue);
}

// The same message, whichever way its bytes were delivered.
inline void RequireSameMessage(const CommonHttpMsg &a, const CommonHttpMsg &b) {
    Require(a.nState == b.nState && a.bResponse == b.bResponse && a.nMethod == b.nMethod);
    Require(a.bKeepAlive == b.bKeepAlive && a.nCode == b.nCode);
    Require(SameText(a.pszMethod, b.pszMethod) && SameText(a.pszUri, b.pszUri));
    Require(SameText(a.pszCode, b.pszCode) && SameText(a.pszDescribe, b.pszDescribe));
    Require(SameText(a.pszHttpVer, b.pszHttpVer));
    Require(a.nHeaderNum == b.nHeaderNum && a.nContentLength == b.nContentLength);
    for (int i = 0; i < a.nHeaderNum; i++) {
        Require(SameText(a.stHeader[i].pszName, b.stHeader[i].pszName));
        Require(SameText(a.stHeader[i].pszValue, b.stHeader[i].pszValue));
    }
    // Bodies are compared by length and bytes, not as text, since they may hold zeros.
    Require(a.nBodyLen == b.nBodyLen && (a.pBody == nullptr) == (b.pBody == nullptr));
    if (a.pBody) Require(std::memcmp(a.pBody, b.pBody, static_cast<size_t>(a.nBodyLen)) == 0);
}

}  // namespace http_fuzz
