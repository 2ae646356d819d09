// Serialising a record and sending it on a stream socket.
#include <sys/socket.h>

#include <cstring>

#include "common/memory.h"
#include "http/http.h"
#include "http/internal.h"

namespace {

const char *OrEmpty(const char *text) {
    return text ? text : "";
}

// Appends to a block already sized for everything written.
struct Writer {
    char *at;
    void Put(const char *text) {
        size_t len = std::strlen(text);
        std::memcpy(at, text, len);
        at += len;
    }
};

void WriteHead(const CommonHttpMsg *msg, Writer *out) {
    const char *a = msg->bResponse ? msg->pszHttpVer : msg->pszMethod;
    const char *b = msg->bResponse ? msg->pszCode : msg->pszUri;
    const char *c = msg->bResponse ? msg->pszDescribe : msg->pszHttpVer;
    out->Put(OrEmpty(a));
    out->Put(" ");
    out->Put(OrEmpty(b));
    out->Put(" ");
    out->Put(OrEmpty(c));
    out->Put("\r\n");
    for (int i = 0; i < msg->nHeaderNum; i++) {
        const CommonHttpHeader &pair = msg->stHeader[i];
        if (!pair.pszName || !pair.pszValue) continue;
        out->Put(pair.pszName);
        out->Put(": ");
        out->Put(pair.pszValue);
        out->Put("\r\n");
    }
    out->Put("\r\n");
}

// Bytes of the start line, the headers and the empty line.
size_t HeadLength(const CommonHttpMsg *msg) {
    const char *texts[] = {msg->pszMethod, msg->pszUri, msg->pszHttpVer, msg->pszCode,
                           msg->pszDescribe};
    size_t len = 0;
    if (msg->bResponse)
        len = std::strlen(OrEmpty(texts[2])) + std::strlen(OrEmpty(texts[3])) +
              std::strlen(OrEmpty(texts[4]));
    else
        len = std::strlen(OrEmpty(texts[0])) + std::strlen(OrEmpty(texts[1])) +
              std::strlen(OrEmpty(texts[2]));
    len += 4;  // two blanks, CR LF
    for (int i = 0; i < msg->nHeaderNum; i++) {
        const CommonHttpHeader &pair = msg->stHeader[i];
        if (pair.pszName && pair.pszValue)
            len += std::strlen(pair.pszName) + std::strlen(pair.pszValue) + 4;
    }
    return len + 2;
}

}  // namespace

char *Common_Http_Http2String(CommonHttpMsg *msg, int *length) {
    if (length) *length = 0;
    if (!msg) return nullptr;
    TIDE_FREE(msg->pSendBuf);
    msg->pSendBuf = nullptr;
    msg->nSendSize = msg->nSendLen = msg->nSentLen = 0;

    size_t head = HeadLength(msg);
    size_t body = msg->pBody && msg->nBodyLen > 0 ? static_cast<size_t>(msg->nBodyLen) : 0;
    // A head that does not fit its room is refused whole: a cut one would
    // lose headers silently, or the line that says how long the body is.
    if (head > COMMON_HTTP_SEND_HEAD_ROOM) return nullptr;
    size_t size = head + body + 1;
    if (size > static_cast<size_t>(INT32_MAX)) return nullptr;
    auto *buf = static_cast<char *>(TIDE_MALLOC(static_cast<int>(size)));
    if (!buf) return nullptr;
    Writer out{buf};
    WriteHead(msg, &out);
    if (body) std::memcpy(out.at, msg->pBody, body);
    buf[head + body] = 0;

    msg->pSendBuf = buf;
    msg->nSendSize = static_cast<int32_t>(size);
    msg->nSendLen = static_cast<int32_t>(head + body);
    if (length) *length = msg->nSendLen;
    return buf;
}

int Common_Http_Send(int fd, CommonHttpMsg *msg) {
    if (!msg) return -1;
    if (!msg->pSendBuf && !Common_Http_Http2String(msg, nullptr)) return -1;
    if (msg->nSentLen < msg->nSendLen) {
        // MSG_NOSIGNAL: a peer that has gone away is an error, not SIGPIPE.
        ssize_t sent = send(fd, msg->pSendBuf + msg->nSentLen,
                            static_cast<size_t>(msg->nSendLen - msg->nSentLen), MSG_NOSIGNAL);
        if (sent < 0) return -1;
        msg->nSentLen += static_cast<int32_t>(sent);
    }
    if (msg->nSentLen >= msg->nSendLen) msg->nState = COMMON_HTTP_STATE_COMPLETE;
    return 0;
}
