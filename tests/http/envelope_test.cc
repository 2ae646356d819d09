/*
 * Tests conversion between HTTP messages and JSON envelopes in both directions. Incoming bytes go
 * through Common_Http_Parse and then Common_Http_Http2Json. Outgoing envelopes go through
 * Common_Http_Json2Http and then Common_Http_Http2String or Common_Http_Send. EnvelopeOf and
 * MessageOf chain these calls and return text, so each case is a single string compare. Json owns
 * a parsed tree and frees it. The cases cover header mapping, credential parsing, status codes and
 * reason phrases, body encoding, the header slot limit, the head room limit, and sending over a
 * socket pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/memory.h"
#include "http/http.h"
#include "http/http_test_util.h"
#include "json/json.h"

namespace {

using http_test::Cat;
using http_test::Msg;

// Owns a JSON tree and deletes it at scope end; a default one holds null, so its node can serve as
// the empty out place that Http2Json requires.
struct Json {
    CommonJson *node = nullptr;
    Json() = default;
    explicit Json(const std::string &text)
        : node(Common_Json_Parse(text.c_str(), nullptr, nullptr)) {
        EXPECT_NE(node, nullptr) << text;
    }
    ~Json() { Common_Json_Delete(node); }
};

// Frees the printed buffer with Common_Free; a failed print becomes "(null)", so the compare fails
// with readable text.
std::string Compact(CommonJson *node) {
    char *text = Common_Json_PrintUnformatted(node, nullptr);
    std::string result = text ? text : "(null)";
    Common_Free(text, __func__, __LINE__);
    return result;
}

// The envelope of a message given as raw bytes, printed compactly.
std::string EnvelopeOf(const std::string &raw) {
    Msg msg;
    // The parse must consume the whole buffer and finish, so the envelope is never taken from a
    // half-parsed message.
    EXPECT_EQ(Common_Http_Parse(raw.data(), static_cast<int>(raw.size()), msg.get()),
              static_cast<int>(raw.size()));
    EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
    Json envelope;
    if (Common_Http_Http2Json(msg.get(), &envelope.node) != 0) return "(failed)";
    return Compact(envelope.node);
}

// The serialised message made from an envelope given as JSON text.
std::string MessageOf(const std::string &envelope, int *keepAlive = nullptr) {
    Json json(envelope);
    Msg msg;
    // "(failed)" marks a refused envelope, kept apart from "(no serialisation)" so each case can
    // expect one or the other.
    if (Common_Http_Json2Http(json.node, msg.get()) != 0) return "(failed)";
    if (keepAlive) *keepAlive = msg->bKeepAlive;
    int length = -1;
    char *text = Common_Http_Http2String(msg.get(), &length);
    if (!text) return "(no serialisation)";
    // The reported length must equal nSendLen, the count the send path uses.
    EXPECT_EQ(length, msg->nSendLen);
    // Building from pointer and length keeps any zero bytes in the body.
    return std::string(text, static_cast<size_t>(length));
}

TEST(HttpToJson, RequestBecomesAnEnvelope) {
    struct Case {
        const char *raw;
        const char *envelope;
    };
    // In the third case a lowercase method is kept as given, a missing version gives an empty
    // HttpVer, "connection" is renamed, From, Referer, Forwarder, orginuri and RedirectUri gather
    // under From, and other names keep their spelling with string values.
    const Case cases[] = {
        {"POST /Update/Discovery HTTP/1.1\r\nHost: 192.0.2.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 14\r\n\r\n{\"Ipv4\":\"x\"}\r\n",
         R"({"Header":{"Method":"POST","Uri":"/Update/Discovery","HttpVer":"HTTP/1.1",)"
         R"("Host":"192.0.2.1"},"Data":{"Ipv4":"x"}})"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         R"({"Header":{"Code":404,"Describe":"Not Found","HttpVer":"HTTP/1.1"}})"},
        {"get /x\r\nconnection: close\r\nFrom: a@b\r\nReferer: /r\r\nForwarder: /f\r\n"
         "orginuri: /o\r\nRedirectUri: /d\r\nX_Id-2: 7\r\n\r\n",
         R"({"Header":{"Method":"get","Uri":"/x","HttpVer":"","Connection":"close",)"
         R"("From":{"Email":"a@b","Uri":"/r","ForwarderUri":"/f","OrginUri":"/o","RedirectUri":"/d"},)"
         R"("X_Id-2":"7"}})"},
        // Names that are not one plain member, or that would overwrite
        // what the request line said, stay out of the envelope.
        {"GET /real HTTP/1.1\r\nUri: /fake\r\nmethod: DELETE\r\nA.B: 1\r\nA/B: 2\r\nA B: 3\r\n\r\n",
         R"({"Header":{"Method":"GET","Uri":"/real","HttpVer":"HTTP/1.1"}})"},
        // A body that is not all one JSON value travels whole, in Base64.
        {"PUT /t HTTP/1.1\r\nContent-Length: 9\r\n\r\n12 apples",
         R"({"Header":{"Method":"PUT","Uri":"/t","HttpVer":"HTTP/1.1"},"Data":{"NoJsonData":"MTIgYXBwbGVz"}})"},
    };
    for (const Case &c : cases) EXPECT_EQ(EnvelopeOf(c.raw), c.envelope) << c.raw;
    // A sender's terminating zero counted in the length is no reason to refuse JSON.
    const std::string zeroEnded("PUT /t HTTP/1.1\r\nContent-Length: 4\r\n\r\n[1]\0", 43);
    EXPECT_EQ(EnvelopeOf(zeroEnded),
              R"({"Header":{"Method":"PUT","Uri":"/t","HttpVer":"HTTP/1.1"},"Data":[1]})");
    // Here the zero comes before the JSON value ends, so the body travels in Base64 instead.
    const std::string zeroInside("PUT /t HTTP/1.1\r\nContent-Length: 3\r\n\r\n[1\0", 42);
    EXPECT_EQ(
        EnvelopeOf(zeroInside),
        R"({"Header":{"Method":"PUT","Uri":"/t","HttpVer":"HTTP/1.1"},"Data":{"NoJsonData":"WzEA"}})");
}

TEST(HttpToJson, Credentials) {
    struct Case {
        const char *authorization;
        const char *auth;
    };
    // The Basic scheme name matches in any case and the password keeps every colon after the
    // first. Digest's username goes to UserName outside the Digest group, and a comma inside a
    // quoted uri does not split parameters. An unknown scheme gives an empty Auth object.
    const Case cases[] = {
        {"Basic YWRtaW46c2VjcmV0OnBhcnQ=",
         R"({"Method":1,"UserName":"admin","Password":"secret:part"})"},
        {"basic YWRtaW4=", R"({"Method":1,"UserName":"admin"})"},
        {"Basic ", R"({"Method":1,"UserName":""})"},
        {"Digest username=\"u\", realm=\"r\", cnonce=\"cn\", nonce=\"n\", uri=\"/a?b=1,c\", "
         "nc=00000001, qop=auth, response=\"h\", opaque=\"o\"",
         R"({"Method":2,"Digest":{"Realm":"r","Cnonce":"cn","Nonce":"n","Uri":"/a?b=1,c","Nc":"00000001",)"
         R"("Qop":"auth","Response":"h","Opaque":"o"},"UserName":"u"})"},
        // The first occurrence counts; names in a quoted value are no parameters.
        {"Digest realm=\"nonce=x\", qop=\"auth-int\", realm=\"second\", username=bare",
         R"({"Method":2,"Digest":{"Realm":"nonce=x","Qop":"auth-int"}})"},
        {"Bearer abc", R"({})"},
    };
    for (const Case &c : cases) {
        std::string raw = Cat("GET / HTTP/1.1\r\nAuthorization: ", c.authorization, "\r\n\r\n");
        EXPECT_EQ(EnvelopeOf(raw),
                  Cat(R"({"Header":{"Method":"GET","Uri":"/","HttpVer":"HTTP/1.1","Auth":)", c.auth,
                      "}}"))
            << c.authorization;
    }
}

TEST(HttpToJson, RefusesMissingOrOccupiedPlaces) {
    Msg msg;
    Json envelope;
    // A null message or a null out place is refused.
    EXPECT_EQ(Common_Http_Http2Json(nullptr, &envelope.node), -1);
    EXPECT_EQ(Common_Http_Http2Json(msg.get(), nullptr), -1);
    Json occupied("{}");
    CommonJson *before = occupied.node;
    EXPECT_EQ(Common_Http_Http2Json(msg.get(), &occupied.node), -1);
    // An occupied place is refused and left pointing at its old tree, so nothing leaks or is
    // overwritten.
    EXPECT_EQ(occupied.node, before);
}

TEST(HttpFromJson, SerialisedReplies) {
    struct Case {
        const char *envelope;
        const char *message;
        int keepAlive;
    };
    // Negative codes map to statuses, for example -6 to 400, -4 to 102, -9 to 404, -17 to 206 and
    // -2 to 500, while 12345 and 425 fall back to 400. Describe replaces the reason phrase only
    // when it is a string. Boolean and object header values are dropped and a double prints with
    // six decimals. The envelope's Content-Length (99) is replaced by the body's real length (3).
    const Case cases[] = {
        {R"({"Header":{"Code":0}})", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Code":-6}})", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Code":12345}})", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
         0},
        {R"({"Header":{"Code":425}})", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Code":301}})",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Code":-4}})", "HTTP/1.1 102 Processing\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Code":-9}})", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Code":-17}})", "HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n",
         0},
        {R"({"Header":{"Code":-2,"Describe":"Flash busy","HttpVer":"HTTP/1.0"}})",
         "HTTP/1.0 500 Flash busy\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Code":0,"Describe":7}})",
         "HTTP/1.1 200 Unassigned\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Code":0,"Connection":"keep-alive","N":5,"D":1.5,"T":true,"O":{}}})",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nN: 5\r\nD: 1.500000\r\nContent-Length: "
         "0\r\n\r\n",
         1},
        {R"({"Header":{"Code":0,"Connection":"close"}})",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Code":0,"SendType":"Broadcast"},"Data":{"Mac":"02:00:00:00:00:01","Port":80}})",
         "HTTP/1.1 200 OK\r\nSendType: Broadcast\r\nContent-Type: application/json; "
         "charset=UTF-8\r\n"
         "Content-Length: 37\r\n\r\n{\"Mac\":\"02:00:00:00:00:01\",\"Port\":80}",
         0},
        {R"({"Header":{"Code":0,"Content-Type":"text/html","Content-Length":99},"Data":{"NoJsonData":"PGI+"}})",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3\r\n\r\n<b>", 0},
        {R"({"Header":{"Code":0},"Data":{"NoJsonData":"aGk="}})",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: "
         "2\r\n\r\nhi",
         0},
        // A value that would end its line early is left out.
        {R"({"Header":{"Code":0,"X":"a\r\nSet-Cookie: y","Bad Name":"v","Y":"ok"}})",
         "HTTP/1.1 200 OK\r\nY: ok\r\nContent-Length: 0\r\n\r\n", 0},
        // A method and a target make a request, even with a code.
        {R"({"Header":{"Code":0,"Method":"delete","Uri":"/Update/Updating1"}})",
         "DELETE /Update/Updating1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
        {R"({"Header":{"Method":"Put","Uri":"/x","From":{"RedirectUri":"/d","Email":"a@b"},)"
         R"("Auth":{"Method":1,"UserName":"user","Password":"pass"}}})",
         "PUT /x HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nFrom: a@b\r\nRedirectUri: /d\r\n"
         "Content-Length: 0\r\n\r\n",
         0},
        {R"({"Header":{"Method":"GET","Uri":"/","Auth":{"Method":2,"UserName":"u",)"
         R"("Digest":{"Qop":"auth","Nonce":"n","Realm":"r"}}}})",
         "GET / HTTP/1.1\r\nAuthorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", "
         "qop=\"auth\"\r\n"
         "Content-Length: 0\r\n\r\n",
         0},
        {R"({"Header":{"Method":"PATCH","Uri":"/x"}})", "(failed)", 0},
        {R"({"Header":{"Method":3,"Uri":"/x"}})", "(failed)", 0},
        {R"({"Header":{"Code":0,"Describe":"OK\r\nX: y"}})", "(failed)", 0},
        {R"({"Data":{}})", "(failed)", 0},
    };
    for (const Case &c : cases) {
        int keepAlive = -1;
        EXPECT_EQ(MessageOf(c.envelope, &keepAlive), c.message) << c.envelope;
        // MessageOf returns before setting keepAlive on refusal, so only successful cases are
        // checked.
        if (std::string(c.message) != "(failed)") {
            EXPECT_EQ(keepAlive, c.keepAlive) << c.envelope;
        }
    }
}

TEST(HttpFromJson, BinaryBodySurvivesTheRoundTrip) {
    // A zero, 0xff and CRLF inside the body prove the Base64 round trip returns the exact bytes.
    const std::string body("\x00\xff\r\n\x01 not json", 14);
    std::string raw = Cat("POST /b HTTP/1.1\r\nContent-Length: 14\r\n\r\n", body);
    Msg in;
    ASSERT_EQ(Common_Http_Parse(raw.data(), static_cast<int>(raw.size()), in.get()),
              static_cast<int>(raw.size()));
    Json envelope;
    ASSERT_EQ(Common_Http_Http2Json(in.get(), &envelope.node), 0);
    Msg out;
    ASSERT_EQ(Common_Http_Json2Http(envelope.node, out.get()), 0);
    ASSERT_EQ(out->nBodyLen, 14);
    EXPECT_EQ(std::string(out->pBody, 14), body);
    int length = 0;
    std::string text(Common_Http_Http2String(out.get(), &length));
    // A decoded non-JSON body goes out as text/plain.
    EXPECT_NE(text.find("Content-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
}

// Eighty headers overflow the table: it fills to COMMON_HTTP_MAX_HEADERS, H61 is the last one
// kept, and the final two filled slots still go to Content-Type and Content-Length.
TEST(HttpFromJson, ContentLengthAlwaysFindsItsSlot) {
    std::string envelope = R"({"Header":{"Code":0)";
    for (int i = 0; i < 80; i++)
        envelope += Cat(",\"H", std::to_string(i), "\":", std::to_string(i));
    envelope += R"(},"Data":[1]})";
    Json json(envelope);
    Msg msg;
    ASSERT_EQ(Common_Http_Json2Http(json.node, msg.get()), 0);
    ASSERT_EQ(msg->nHeaderNum, COMMON_HTTP_MAX_HEADERS);
    EXPECT_STREQ(msg->stHeader[61].pszName, "H61");
    EXPECT_STREQ(msg->stHeader[62].pszName, "Content-Type");
    EXPECT_STREQ(msg->stHeader[63].pszName, "Content-Length");
    // "3" is the length of the body [1].
    EXPECT_STREQ(msg->stHeader[63].pszValue, "3");
}

TEST(HttpFromJson, HeadLongerThanItsRoomIsRefusedNotCut) {
    // 45 bytes of head besides the value: one more than the room.
    std::string envelope = Cat(R"({"Header":{"Code":0,"Big":")", std::string(980, 'x'), R"("}})");
    Json json(envelope);
    Msg msg;
    ASSERT_EQ(Common_Http_Json2Http(json.node, msg.get()), 0);
    // Preset to 7 to show that a refusal resets the length to 0.
    int length = 7;
    EXPECT_EQ(Common_Http_Http2String(msg.get(), &length), nullptr);
    EXPECT_EQ(length, 0);
    // Send refuses the oversized head before touching the descriptor, so the invalid -1 never
    // matters.
    EXPECT_EQ(Common_Http_Send(-1, msg.get()), -1);

    // Just inside the room, it fits.
    std::string fits = Cat(R"({"Header":{"Code":0,"Big":")", std::string(979, 'x'), R"("}})");
    Json json2(fits);
    Msg msg2;
    ASSERT_EQ(Common_Http_Json2Http(json2.node, msg2.get()), 0);
    ASSERT_NE(Common_Http_Http2String(msg2.get(), &length), nullptr);
    // 979 plus the 45 other head bytes fill the room exactly.
    EXPECT_EQ(length, COMMON_HTTP_SEND_HEAD_ROOM);
}

TEST(HttpFromJson, NullArguments) {
    Json json(R"({"Header":{"Code":0}})");
    Msg msg;
    EXPECT_EQ(Common_Http_Json2Http(nullptr, msg.get()), -1);
    EXPECT_EQ(Common_Http_Json2Http(json.node, nullptr), -1);
    EXPECT_EQ(Common_Http_Http2String(nullptr, nullptr), nullptr);
    EXPECT_EQ(Common_Http_Send(0, nullptr), -1);
}

TEST(HttpSend, DeliversEveryByteAndSurvivesAVanishedPeer) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Json json(R"({"Header":{"Code":0},"Data":{"A":1}})");
    Msg msg;
    ASSERT_EQ(Common_Http_Json2Http(json.node, msg.get()), 0);
    // Send may deliver only part of the message per call, so it is repeated until the state is
    // complete.
    while (msg->nState != COMMON_HTTP_STATE_COMPLETE)
        ASSERT_EQ(Common_Http_Send(fds[0], msg.get()), 0);
    char got[256] = {};
    // One recv must return every byte; sizeof minus one leaves a zero terminator for the string
    // compare.
    ASSERT_EQ(recv(fds[1], got, sizeof(got) - 1, 0), msg->nSendLen);
    EXPECT_STREQ(got,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                 "Content-Length: 7\r\n\r\n{\"A\":1}");

    // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
    close(fds[1]);
    Msg again;
    ASSERT_EQ(Common_Http_Json2Http(json.node, again.get()), 0);
    // The peer is gone, so the send fails with -1 and the message is not marked complete.
    EXPECT_EQ(Common_Http_Send(fds[0], again.get()), -1);
    EXPECT_NE(again->nState, COMMON_HTTP_STATE_COMPLETE);
    close(fds[0]);
}

TEST(HttpStatus, ReasonPhrases) {
    struct Case {
        int code;
        const char *text;
    };
    const Case cases[] = {
        {100, "Continue"},
        {203, "Non-Authoritative Information"},
        {408, "Request Time-out"},
        {425, "Unassigned"},
        {456, "Header Field Not Valid for Resource"},
        {551, "Option not supported"},
        {0, "Unassigned"},
        {-1, "Unassigned"},
        {999, "Unassigned"},
    };
    // Codes without a phrase, including 0, negatives and codes past the table, all give
    // "Unassigned".
    for (const Case &c : cases) EXPECT_STREQ(Common_FindErrString(c.code), c.text) << c.code;
}

}  // namespace
