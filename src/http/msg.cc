// Life of a message record: clearing, release, and the reset that lets one
// record carry the next message of a kept-open connection.
#include <cstring>

#include "common/memory.h"
#include "http/http.h"
#include "http/internal.h"

namespace tide::http {

void FreeText(char *&text) {
    TIDE_FREE(text);
    text = nullptr;
}

void ReleaseMessageTexts(CommonHttpMsg *msg) {
    FreeText(msg->pszMethod);
    FreeText(msg->pszUri);
    FreeText(msg->pszCode);
    FreeText(msg->pszDescribe);
    FreeText(msg->pszHttpVer);
    for (int i = 0; i < msg->nHeaderNum; i++) {
        FreeText(msg->stHeader[i].pszName);
        FreeText(msg->stHeader[i].pszValue);
    }
    msg->nHeaderNum = 0;
}

void ResetForNextMessage(CommonHttpMsg *msg) {
    if (msg->bBodyAlloc) TIDE_FREE(msg->pBody);
    msg->pBody = nullptr;
    msg->bBodyAlloc = 0;
    ReleaseMessageTexts(msg);
    msg->nState = COMMON_HTTP_STATE_START_LINE;
    msg->bKeepAlive = 0;
    msg->bResponse = 0;
    msg->nMethod = 0;
    msg->nCode = 0;
    msg->nContentLength = 0;
    msg->nBodyLen = 0;
    // Whatever followed the previous message is the start of the next one;
    // moving it to the front gives the next head the whole buffer.
    if (msg->pRecvBuf && msg->nParsePos > 0) {
        int rest = msg->nRecvLen - msg->nParsePos;
        std::memmove(msg->pRecvBuf, msg->pRecvBuf + msg->nParsePos, static_cast<size_t>(rest));
        msg->nRecvLen = rest;
        msg->nParsePos = 0;
        msg->pRecvBuf[rest] = 0;
    }
}

}  // namespace tide::http

int Common_Http_Init(CommonHttpMsg *msg) {
    if (msg) std::memset(msg, 0, sizeof(*msg));
    return 0;
}

int Common_Http_Free(CommonHttpMsg *msg) {
    if (!msg) return 0;
    tide::http::ReleaseMessageTexts(msg);
    if (msg->bBodyAlloc) TIDE_FREE(msg->pBody);
    TIDE_FREE(msg->pRecvBuf);
    TIDE_FREE(msg->pSendBuf);
    std::memset(msg, 0, sizeof(*msg));
    return 0;
}
