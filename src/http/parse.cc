// The incremental parser behind Common_Http_Parse and Common_Http_Recv.
//
// Start line and headers are parsed in the fixed receive buffer, which
// keeps the last byte for a terminating zero so that every text in it can
// be scanned as a C string. A body that fits behind the headers stays in
// the buffer; a larger one gets a block sized from "Content-Length".
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/memory.h"
#include "http/http.h"
#include "http/internal.h"

namespace tide::http {
namespace {

// The shortest prefix that tells a request method or "HTTP/" apart.
constexpr int kStartLineMinBytes = 7;

struct MethodToken {
    const char *text;  // with its trailing blank
    int len;
    int32_t method;
};
constexpr MethodToken kMethods[] = {
    {"GET ", 4, COMMON_HTTP_METHOD_GET},
    {"PUT ", 4, COMMON_HTTP_METHOD_PUT},
    {"POST ", 5, COMMON_HTTP_METHOD_POST},
    {"DELETE ", 7, COMMON_HTTP_METHOD_DELETE},
};

enum class Line { kIncomplete, kBad, kComplete };

// Finds the end of the line at nParsePos. A line ends in CR LF; a lone CR
// or LF is malformed. A zero byte stops the scan like the end of the data,
// so no text copied from a line can be cut short by one.
Line ScanLine(const CommonHttpMsg *msg, int *cr) {
    const char *buf = msg->pRecvBuf;
    for (int i = msg->nParsePos; i < msg->nRecvLen; i++) {
        char c = buf[i];
        if (c == 0) return Line::kIncomplete;
        if (c == '\n') return Line::kBad;
        if (c == '\r') {
            if (i + 1 == msg->nRecvLen) return Line::kIncomplete;
            if (buf[i + 1] != '\n') return Line::kBad;
            *cr = i;
            return Line::kComplete;
        }
    }
    return Line::kIncomplete;
}

// Result of a step: -1 malformed or failed, 0 wait for more bytes, 1 go on.
int AwaitMore(const CommonHttpMsg *msg) {
    return msg->nRecvLen >= msg->nRecvSize ? -1 : 0;
}

int LineResult(const CommonHttpMsg *msg, Line line) {
    return line == Line::kBad ? -1 : AwaitMore(msg);
}

char *CopyText(const char *begin, const char *end) {
    return TIDE_STRNDUP(begin, static_cast<int>(end - begin));
}

const char *FindByte(const char *begin, const char *end, char c) {
    return static_cast<const char *>(std::memchr(begin, c, static_cast<size_t>(end - begin)));
}

// A status code that is not a number reads as -1.
int32_t StatusCodeValue(const char *text) {
    long long value = DecimalValue(text, static_cast<int>(std::strlen(text)));
    if (value == 0 && text[0] != '0' && std::strlen(text) != 1) return -1;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int ParseRequestLine(CommonHttpMsg *msg, const MethodToken &token, const char *line,
                     const char *cr) {
    const char *uri = line + token.len;
    const char *blank = FindByte(uri, cr, ' ');
    const char *uriEnd = blank ? blank : cr;
    if (uriEnd == uri) return -1;
    msg->bResponse = 0;
    msg->nMethod = token.method;
    msg->pszMethod = CopyText(line, line + token.len - 1);
    msg->pszUri = CopyText(uri, uriEnd);
    if (!msg->pszMethod || !msg->pszUri) return -1;
    if (blank) {
        msg->pszHttpVer = CopyText(blank + 1, cr);
        if (!msg->pszHttpVer) return -1;
    }
    return 1;
}

int ParseStatusLine(CommonHttpMsg *msg, const char *line, const char *cr) {
    const char *first = FindByte(line, cr, ' ');
    const char *second = first ? FindByte(first + 1, cr, ' ') : nullptr;
    if (!second) return -1;
    msg->bResponse = 1;
    msg->pszHttpVer = CopyText(line, first);
    msg->pszCode = CopyText(first + 1, second);
    msg->pszDescribe = CopyText(second + 1, cr);
    if (!msg->pszHttpVer || !msg->pszCode || !msg->pszDescribe) return -1;
    msg->nCode = StatusCodeValue(msg->pszCode);
    return 1;
}

int ParseStartLine(CommonHttpMsg *msg) {
    if (msg->nRecvLen - msg->nParsePos < kStartLineMinBytes) return AwaitMore(msg);
    const char *line = msg->pRecvBuf + msg->nParsePos;
    const MethodToken *token = nullptr;
    for (const MethodToken &m : kMethods)
        if (strncasecmp(line, m.text, static_cast<size_t>(m.len)) == 0) token = &m;
    if (!token && strncasecmp(line, "HTTP/", 5) != 0) return -1;

    int crPos = 0;
    Line scan = ScanLine(msg, &crPos);
    if (scan != Line::kComplete) return LineResult(msg, scan);
    const char *cr = msg->pRecvBuf + crPos;
    int result = token ? ParseRequestLine(msg, *token, line, cr) : ParseStatusLine(msg, line, cr);
    if (result < 0) return -1;
    msg->nParsePos = crPos + 2;
    msg->nState = COMMON_HTTP_STATE_HEADERS;
    return 1;
}

bool NameIs(const char *name, int len, const char *expected) {
    return static_cast<size_t>(len) == std::strlen(expected) &&
           strncasecmp(name, expected, static_cast<size_t>(len)) == 0;
}

// The header block has ended at nParsePos: decide where the body goes.
int EndOfHeaders(CommonHttpMsg *msg) {
    int buffered = msg->nRecvLen - msg->nParsePos;
    int length = msg->nContentLength;
    if (length <= 0) {
        if (buffered > 0) return -1;  // a body nobody announced
        msg->nState = COMMON_HTTP_STATE_COMPLETE;
        return 0;
    }
    msg->nState = COMMON_HTTP_STATE_BODY;
    // The body stays in place only when nothing follows it there: its
    // terminating zero would otherwise overwrite the next message.
    if (msg->nRecvSize - msg->nParsePos >= length && buffered <= length) {
        msg->pBody = msg->pRecvBuf + msg->nParsePos;
        msg->bBodyAlloc = 0;
        msg->nBodyLen = buffered;
        msg->nParsePos = msg->nRecvLen;
    } else {
        auto *body = static_cast<char *>(TIDE_MALLOC(length + 1));
        if (!body) return -1;
        int take = buffered < length ? buffered : length;
        std::memcpy(body, msg->pRecvBuf + msg->nParsePos, static_cast<size_t>(take));
        body[take] = 0;
        msg->pBody = body;
        msg->bBodyAlloc = 1;
        msg->nBodyLen = take;
        msg->nParsePos += take;
    }
    if (msg->nBodyLen == length) msg->nState = COMMON_HTTP_STATE_COMPLETE;
    return 0;
}

int ParseHeaderLine(CommonHttpMsg *msg) {
    int crPos = 0;
    Line scan = ScanLine(msg, &crPos);
    if (scan != Line::kComplete) return LineResult(msg, scan);
    const char *line = msg->pRecvBuf + msg->nParsePos;
    const char *cr = msg->pRecvBuf + crPos;
    if (line == cr) {
        msg->nParsePos = crPos + 2;
        return EndOfHeaders(msg) < 0 ? -1 : 0;
    }
    const char *colon = FindByte(line, cr, ':');
    if (!colon || colon == line) return -1;
    int nameLen = static_cast<int>(colon - line);
    // Senders put exactly one blank after the colon; the value starts after it.
    const char *value = colon + 2 <= cr ? colon + 2 : cr;
    int valueLen = static_cast<int>(cr - value);

    // These two take effect even when the header table is already full.
    if (NameIs(line, nameLen, "Content-Length")) {
        long long length = DecimalValue(value, valueLen);
        if (length > COMMON_HTTP_MAX_CONTENT_LENGTH) return -1;
        msg->nContentLength = length < 0 ? 0 : static_cast<int32_t>(length);
    } else if (NameIs(line, nameLen, "Connection") && NameIs(value, valueLen, "keep-alive")) {
        msg->bKeepAlive = 1;
    }
    if (msg->nHeaderNum < COMMON_HTTP_MAX_HEADERS) {
        CommonHttpHeader &pair = msg->stHeader[msg->nHeaderNum];
        char *name = CopyText(line, colon);
        char *text = CopyText(value, cr);
        if (!name || !text) {
            TIDE_FREE(name);
            TIDE_FREE(text);
            return -1;
        }
        pair.pszName = name;
        pair.pszValue = text;
        msg->nHeaderNum++;
    }
    msg->nParsePos = crPos + 2;
    return 1;
}

}  // namespace

long long DecimalValue(const char *text, int len) {
    int i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t')) i++;
    bool negative = false;
    if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++) {
        if (value < LLONG_MAX / 100) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

int PrepareToParse(CommonHttpMsg *msg) {
    if (!msg->pRecvBuf) {
        msg->pRecvBuf = static_cast<char *>(TIDE_MALLOC(COMMON_HTTP_RECV_BUF_SIZE));
        if (!msg->pRecvBuf) return -1;
        msg->nRecvSize = COMMON_HTTP_RECV_BUF_SIZE - 1;
        msg->nRecvLen = 0;
        msg->nParsePos = 0;
        msg->pRecvBuf[0] = 0;
        msg->pRecvBuf[msg->nRecvSize] = 0;
    }
    if (msg->nState != COMMON_HTTP_STATE_COMPLETE) return 0;
    ResetForNextMessage(msg);
    return 1;
}

int ParseBuffered(CommonHttpMsg *msg) {
    for (;;) {
        int step;
        if (msg->nState == COMMON_HTTP_STATE_START_LINE)
            step = ParseStartLine(msg);
        else if (msg->nState == COMMON_HTTP_STATE_HEADERS)
            step = ParseHeaderLine(msg);
        else
            return 0;
        if (step <= 0) return step;
    }
}

int HeadRoom(CommonHttpMsg *msg, char **where) {
    if (msg->nRecvLen >= msg->nRecvSize) {
        if (msg->nParsePos == 0) return -1;  // the head does not fit
        int rest = msg->nRecvLen - msg->nParsePos;
        std::memmove(msg->pRecvBuf, msg->pRecvBuf + msg->nParsePos, static_cast<size_t>(rest));
        msg->nRecvLen = rest;
        msg->nParsePos = 0;
        msg->pRecvBuf[rest] = 0;
    }
    *where = msg->pRecvBuf + msg->nRecvLen;
    return msg->nRecvSize - msg->nRecvLen;
}

void CommitHead(CommonHttpMsg *msg, int count) {
    msg->nRecvLen += count;
    msg->pRecvBuf[msg->nRecvLen] = 0;
}

int BodyRoom(const CommonHttpMsg *msg, char **where) {
    *where = msg->pBody + msg->nBodyLen;
    return msg->nContentLength - msg->nBodyLen;
}

void CommitBody(CommonHttpMsg *msg, int count) {
    msg->nBodyLen += count;
    msg->pBody[msg->nBodyLen] = 0;
    if (!msg->bBodyAlloc) {
        msg->nRecvLen += count;
        msg->nParsePos += count;
    }
    if (msg->nBodyLen == msg->nContentLength) msg->nState = COMMON_HTTP_STATE_COMPLETE;
}

}  // namespace tide::http

using namespace tide::http;

int Common_Http_Parse(const char *data, int length, CommonHttpMsg *msg) {
    if (!data || length < 1) return 0;
    if (!msg || PrepareToParse(msg) < 0) return -1;
    int used = 0;
    while (used < length && msg->nState != COMMON_HTTP_STATE_COMPLETE) {
        char *where = nullptr;
        bool body = msg->nState == COMMON_HTTP_STATE_BODY;
        int room = body ? BodyRoom(msg, &where) : HeadRoom(msg, &where);
        if (room < 0) return -1;
        int count = length - used < room ? length - used : room;
        std::memcpy(where, data + used, static_cast<size_t>(count));
        used += count;
        if (body) {
            CommitBody(msg, count);
        } else {
            CommitHead(msg, count);
            if (ParseBuffered(msg) < 0) return -1;
        }
    }
    return used;
}

int Common_Http_Recv(int fd, CommonHttpMsg *msg) {
    if (!msg) return -1;
    int fresh = PrepareToParse(msg);
    if (fresh < 0) return -1;
    // Bytes that followed the previous message may already hold this one.
    if (fresh && msg->nParsePos < msg->nRecvLen) {
        if (ParseBuffered(msg) < 0) return -1;
        if (msg->nState == COMMON_HTTP_STATE_COMPLETE) return 0;
    }
    char *where = nullptr;
    bool body = msg->nState == COMMON_HTTP_STATE_BODY;
    int room = body ? BodyRoom(msg, &where) : HeadRoom(msg, &where);
    if (room < 0) return -1;
    ssize_t got = recv(fd, where, static_cast<size_t>(room), 0);
    if (got == 0) return -1;
    if (got < 0) {
        int err = errno;
        bool transient = err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ETIMEDOUT;
        return transient ? 0 : -1;
    }
    if (body) {
        CommitBody(msg, static_cast<int>(got));
        return 0;
    }
    CommitHead(msg, static_cast<int>(got));
    return ParseBuffered(msg) < 0 ? -1 : 0;
}
