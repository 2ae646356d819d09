// HTTP message codec: the message record, its incremental parser, and the
// mapping between a record and the JSON envelope that request handlers see.
//
// A record is owned by its caller (usually inside a connection record or on
// the stack) and used by one thread at a time:
//
//   CommonHttpMsg msg;
//   Common_Http_Init(&msg);
//   while (msg.nState != COMMON_HTTP_STATE_COMPLETE)
//       if (Common_Http_Recv(fd, &msg) < 0) break;   // or Common_Http_Parse
//   ...Common_Http_Http2Json(&msg, &envelope)...
//   Common_Http_Free(&msg);
//
// Replies go the other way: Common_Http_Json2Http into a fresh record, then
// Common_Http_Send until nState is COMMON_HTTP_STATE_COMPLETE (streams), or
// Common_Http_Http2String once (datagrams), then Common_Http_Free.
//
// Nothing here logs: the envelope may carry decoded credentials, and the
// parser sees hostile bytes on every connection.
#pragma once

#include <cstdint>

struct CommonJson;

// Limits. Start line and headers must fit the receive buffer; a body larger
// than what is left of it gets a block of its own, up to the bound below.
inline constexpr int COMMON_HTTP_MAX_HEADERS = 64;
inline constexpr int COMMON_HTTP_RECV_BUF_SIZE = 1024;
// No request of the API comes near this; larger ones are refused before
// anything is allocated, so a peer cannot make the camera reserve memory
// by announcing a huge body. The same bound as a framed request's payload
// (UPDATE_FRAME_MAX_REQUEST): HTTP must not be the wider door.
inline constexpr int COMMON_HTTP_MAX_CONTENT_LENGTH = 16 * 1024;
// Room for the start line, the headers and the empty line of an outgoing
// message; a message whose head is longer is refused, never cut.
inline constexpr int COMMON_HTTP_SEND_HEAD_ROOM = 1024;
// Longest "Authorization" value built for an outgoing message.
inline constexpr int COMMON_HTTP_MAX_AUTH_VALUE = 1024;

// nState
enum : uint32_t {
    COMMON_HTTP_STATE_START_LINE = 0,
    COMMON_HTTP_STATE_HEADERS = 1,
    COMMON_HTTP_STATE_BODY = 2,
    COMMON_HTTP_STATE_COMPLETE = 3,  // parsed whole, or (sending) sent whole
};

// nMethod
enum : int32_t {
    COMMON_HTTP_METHOD_GET = 0,
    COMMON_HTTP_METHOD_PUT = 1,
    COMMON_HTTP_METHOD_POST = 2,
    COMMON_HTTP_METHOD_DELETE = 3,
};

// "Header/Auth/Method" of the envelope.
enum : int32_t {
    COMMON_HTTP_AUTH_BASIC = 1,
    COMMON_HTTP_AUTH_DIGEST = 2,
};

struct CommonHttpHeader {
    char *pszName;   // owned, exactly as received
    char *pszValue;  // owned
};

struct CommonHttpMsg {
    uint32_t nState;     // COMMON_HTTP_STATE_*
    int32_t bKeepAlive;  // "Connection: keep-alive" seen / to be kept open
    int32_t bResponse;   // 1: status line, 0: request line
    int32_t nMethod;     // COMMON_HTTP_METHOD_* (requests only)
    char *pszMethod;     // method token as received ("GET", "post", ...)
    char *pszUri;
    int32_t nCode;  // status of a response; -1 when its text is not a number
    char *pszCode;
    char *pszDescribe;  // reason phrase
    char *pszHttpVer;
    CommonHttpHeader stHeader[COMMON_HTTP_MAX_HEADERS];  // in arrival order
    int32_t nHeaderNum;
    char *pBody;  // always followed by a zero byte; in pRecvBuf unless bBodyAlloc
    int32_t nBodyLen;
    char *pRecvBuf;      // COMMON_HTTP_RECV_BUF_SIZE bytes, made on first use
    int32_t nRecvSize;   // usable capacity: one byte less than the buffer
    int32_t nRecvLen;    // bytes held; the byte after them is always 0
    int32_t nParsePos;   // first byte not yet parsed
    int32_t bBodyAlloc;  // pBody is a block of its own
    int32_t nContentLength;
    char *pSendBuf;  // serialised message, made by Common_Http_Http2String
    int32_t nSendSize;
    int32_t nSendLen;
    int32_t nSentLen;
};

// Clears every field. A null record is ignored. Returns 0.
int Common_Http_Init(CommonHttpMsg *msg);
// Releases everything the record owns and clears it; the record itself is
// the caller's. A null record is ignored. Returns 0.
int Common_Http_Free(CommonHttpMsg *msg);

// Appends bytes the caller holds to the message being parsed and parses as
// far as possible. Returns the number of bytes consumed (> 0), 0 when data
// is null or length < 1 (nothing is done), -1 when the message is malformed
// or a limit or an allocation failed. Completion shows in nState. A call on
// a complete record starts the next message; bytes that followed the
// previous one stay and are parsed first.
int Common_Http_Parse(const char *data, int length, CommonHttpMsg *msg);
// One receive on a non-blocking stream socket, then parses as far as
// possible. Returns 0 while all is well (complete or not), -1 when the peer
// closed, on a receive error other than EAGAIN/EINTR/ETIMEDOUT, or for the
// causes of Common_Http_Parse. When bytes left over from the previous
// message already make a whole one, it completes without receiving.
int Common_Http_Recv(int fd, CommonHttpMsg *msg);

// Builds a new envelope from a parsed record into *out, which must be null
// on entry; the caller deletes it with Common_Json_Delete. Returns 0, or -1
// for a null record or out, a non-null *out, or no memory.
int Common_Http_Http2Json(const CommonHttpMsg *msg, CommonJson **out);
// Fills a freshly initialised record from an envelope, ready to send.
// Returns 0, or -1 when either is null, the envelope has no "Header", its
// "Method" is not GET, PUT, POST or DELETE (any case), a start-line text
// holds a line break, the credential would pass COMMON_HTTP_MAX_AUTH_VALUE,
// or memory is short. Header members that cannot become a header line (a
// line break in the value, a blank in the name) are left out. The record
// owns what it holds in every case and is released with Common_Http_Free.
int Common_Http_Json2Http(const CommonJson *json, CommonHttpMsg *msg);
// Serialises the record into pSendBuf (replacing an earlier serialisation,
// nSentLen back to 0) and returns it, zero-terminated and owned by the
// record; *length (when given) receives its size. Null for a null record,
// no memory, or a head longer than COMMON_HTTP_SEND_HEAD_ROOM.
char *Common_Http_Http2String(CommonHttpMsg *msg, int *length);
// Serialises first if needed, then makes one send call for the bytes not
// yet sent; nState becomes COMMON_HTTP_STATE_COMPLETE when all are out.
// A vanished peer gives an error, never SIGPIPE. Returns 0, or -1 for a
// null record, a failed serialisation or any send error (EAGAIN included).
int Common_Http_Send(int fd, CommonHttpMsg *msg);

// Reason phrase of an HTTP status code; "Unassigned" when unknown.
const char *Common_FindErrString(int code);
