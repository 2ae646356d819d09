/*
 * Tests for the HTTP record parser, which reads a message into a CommonHttpMsg and moves it
 * through the states start line, headers, body and complete. Input reaches the parser three ways:
 * whole, in fixed-size pieces through Feed's loop over Common_Http_Parse, or through
 * Common_Http_Recv reading a socket pair. The tests check the parsed fields, the refusal of
 * malformed or oversized heads, and the reuse of one record for back-to-back messages. Each test
 * builds its own record with Msg, which frees it when the test ends, so no state is shared between
 * tests.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/http.h"
#include "http/http_test_util.h"

namespace {

using http_test::Cat;
using http_test::Msg;

// Feeds text in pieces of `step` bytes (all at once for 0); returns the
// first failure, or the sum of the bytes consumed.
int Feed(CommonHttpMsg *msg, const std::string &text, size_t step = 0) {
    // A step of 0 makes a single call with the whole text.
    if (step == 0) step = text.size();
    int total = 0;
    // A complete record starts the next message on the first call.
    for (size_t at = 0; at < text.size();) {
        // The last piece may be shorter than step: 10 bytes in steps of 4 go in as 4, 4 and 2.
        size_t n = std::min(step, text.size() - at);
        // Parse may take fewer bytes than it is offered, so the loop advances by what was used,
        // not by n, and offers the rest again on the next call.
        int used = Common_Http_Parse(text.data() + at, static_cast<int>(n), msg);
        // A failure returns at once and drops the running total, so callers see -1 and not a
        // partial count.
        if (used < 0) return used;
        // Each call that is offered bytes is expected to consume at least one of them.
        EXPECT_GT(used, 0);
        at += static_cast<size_t>(used);
        total += used;
        // Stopping at completion leaves any following message unconsumed, and total then marks
        // where that message starts.
        if (msg->nState == COMMON_HTTP_STATE_COMPLETE) break;
    }
    // When every piece is taken, this equals text.size(), which the whole-message tests compare
    // against.
    return total;
}

// The index is not checked against nHeaderNum, so callers assert the count before they read a
// header.
std::string Header(const CommonHttpMsg *msg, int i) {
    return Cat(msg->stHeader[i].pszName, "=", msg->stHeader[i].pszValue);
}

std::string Body(const CommonHttpMsg *msg) {
    // The body must be NUL-terminated just past nBodyLen bytes, so it can also be used as a C
    // string.
    EXPECT_EQ(msg->pBody[msg->nBodyLen], 0);
    return std::string(msg->pBody, static_cast<size_t>(msg->nBodyLen));
}

// The Content-Length of 12 matches the body exactly: {"Data":{} } is 12 bytes, counting the space.
const std::string kPost =
    "POST /Update/Discovery HTTP/1.1\r\n"
    "Host: 192.0.2.10\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Length: 12\r\n"
    "\r\n"
    "{\"Data\":{} }";

TEST(HttpParse, RequestArrivingWholeFillsTheRecord) {
    Msg msg;
    // The whole request is consumed in one call, and bBodyAlloc of 0 below shows the short body
    // stayed in the receive buffer.
    ASSERT_EQ(Feed(msg.get(), kPost), static_cast<int>(kPost.size()));
    EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
    EXPECT_EQ(msg->bResponse, 0);
    EXPECT_EQ(msg->nMethod, COMMON_HTTP_METHOD_POST);
    EXPECT_STREQ(msg->pszMethod, "POST");
    EXPECT_STREQ(msg->pszUri, "/Update/Discovery");
    EXPECT_STREQ(msg->pszHttpVer, "HTTP/1.1");
    // The Connection value "Keep-Alive" sets the flag even though it is in mixed case.
    EXPECT_EQ(msg->bKeepAlive, 1);
    // Headers are kept in arrival order, Content-Length among them.
    ASSERT_EQ(msg->nHeaderNum, 3);
    EXPECT_EQ(Header(msg.get(), 0), "Host=192.0.2.10");
    EXPECT_EQ(Header(msg.get(), 1), "Connection=Keep-Alive");
    EXPECT_EQ(Header(msg.get(), 2), "Content-Length=12");
    EXPECT_EQ(msg->nContentLength, 12);
    EXPECT_EQ(msg->bBodyAlloc, 0);
    EXPECT_EQ(Body(msg.get()), "{\"Data\":{} }");
}

// Each proper prefix must be accepted without ever completing, and each split size must end in the
// same fields as one whole call.
TEST(HttpParse, EveryPrefixNeedsMoreAndEverySplitGivesTheSameRecord) {
    for (size_t cut = 1; cut < kPost.size(); cut++) {
        Msg msg;
        ASSERT_GT(Feed(msg.get(), kPost.substr(0, cut)), 0) << cut;
        EXPECT_NE(msg->nState, COMMON_HTTP_STATE_COMPLETE) << cut;
    }
    // A step of 1 cuts inside every CRLF, while a step of 40 delivers the whole start line in one
    // piece.
    for (size_t step : {1, 2, 7, 40}) {
        Msg msg;
        ASSERT_EQ(Feed(msg.get(), kPost, step), static_cast<int>(kPost.size())) << step;
        ASSERT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE) << step;
        EXPECT_STREQ(msg->pszUri, "/Update/Discovery");
        EXPECT_EQ(msg->nHeaderNum, 3);
        EXPECT_EQ(Body(msg.get()), "{\"Data\":{} }");
    }
}

TEST(HttpParse, StartLines) {
    struct Case {
        const char *text;
        int result;  // -1 failure, 1 parsed (state past the start line), 0 waiting
        const char *method, *uri, *version;
    };
    // Methods match without regard to case and keep their spelling as sent, and the version may be
    // absent. A line without its CRLF waits, while a bare LF, a CR followed by another byte, an
    // empty URI, an unknown method or a status line with no blank after the code all fail.
    const Case cases[] = {
        {"get /a HTTP/1.1\r\n", 1, "get", "/a", "HTTP/1.1"},
        {"Delete /Update/Updating1 HTTP/1.0\r\n", 1, "Delete", "/Update/Updating1", "HTTP/1.0"},
        {"PUT /x\r\n", 1, "PUT", "/x", nullptr},
        {"GET /", 0, nullptr, nullptr, nullptr},
        {"GET /abc HTTP/1.1", 0, nullptr, nullptr, nullptr},
        {"PATCH /x HTTP/1.1\r\n", -1, nullptr, nullptr, nullptr},
        {"GETX /x HTTP/1.1\r\n", -1, nullptr, nullptr, nullptr},
        {"GET  HTTP/1.1\r\n", -1, nullptr, nullptr, nullptr},
        {"GET /x HTTP/1.1\n", -1, nullptr, nullptr, nullptr},
        {"GET /x HTTP/1.1\rX", -1, nullptr, nullptr, nullptr},
        {"HTTP/1.1 200\r\n", -1, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        Msg msg;
        int used = Feed(msg.get(), c.text);
        if (c.result < 0) {
            EXPECT_EQ(used, -1) << c.text;
            continue;
        }
        // Even a line still waiting for its CRLF consumes its bytes, because the parser buffers
        // them.
        ASSERT_GT(used, 0) << c.text;
        // A result of 1 means the record moved on to headers, and 0 means it is still on the start
        // line.
        EXPECT_EQ(msg->nState, c.result ? COMMON_HTTP_STATE_HEADERS : COMMON_HTTP_STATE_START_LINE)
            << c.text;
        if (c.result == 0) continue;
        EXPECT_STREQ(msg->pszMethod, c.method);
        EXPECT_STREQ(msg->pszUri, c.uri);
        // The version stays null when the line has none, as in "PUT /x".
        EXPECT_STREQ(msg->pszHttpVer, c.version);
    }
}

// A response without Content-Length completes at the blank line. A code that is not a number gives
// -1, one that overflows is held at INT32_MAX, and a lone blank after the code leaves an empty
// description.
TEST(HttpParse, StatusLines) {
    struct Case {
        const char *text;
        int32_t code;
        const char *describe;
    };
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\r\n\r\n", 404, "Not Found"},
        {"http/1.0 200 \r\n\r\n", 200, ""},
        {"HTTP/1.1 abc Odd\r\n\r\n", -1, "Odd"},
        {"HTTP/1.1 0 Zero\r\n\r\n", 0, "Zero"},
        {"HTTP/1.1 99999999999 Big\r\n\r\n", INT32_MAX, "Big"},
    };
    for (const Case &c : cases) {
        Msg msg;
        ASSERT_GT(Feed(msg.get(), c.text), 0) << c.text;
        EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
        EXPECT_EQ(msg->bResponse, 1);
        EXPECT_EQ(msg->nCode, c.code) << c.text;
        EXPECT_STREQ(msg->pszDescribe, c.describe);
        // Responses have no URI, so pszUri stays null.
        EXPECT_EQ(msg->pszUri, nullptr);
    }
}

// Traced through the cases: "A:xyz" gives "yz" because the byte after the colon is skipped
// whatever it is. "B:  two" loses one of its two blanks, and both "C:" and "D: " give empty
// values.
TEST(HttpParse, HeaderValueStartsOneByteAfterTheBlankAfterTheColon) {
    Msg msg;
    ASSERT_GT(Feed(msg.get(), "GET / HTTP/1.1\r\nA:xyz\r\nB:  two\r\nC:\r\nD: \r\n\r\n"), 0);
    ASSERT_EQ(msg->nHeaderNum, 4);
    EXPECT_EQ(Header(msg.get(), 0), "A=yz");
    EXPECT_EQ(Header(msg.get(), 1), "B= two");
    EXPECT_EQ(Header(msg.get(), 2), "C=");
    EXPECT_EQ(Header(msg.get(), 3), "D=");
}

TEST(HttpParse, MalformedHeadsFail) {
    // The first head is about 1040 bytes with one long line; the loop makes the second pass 1100
    // bytes using short lines. Both must fail, so the limit applies to the whole head and not only
    // to a single line.
    const std::string longLine = Cat("GET /", std::string(1020, 'a'), " HTTP/1.1\r\n\r\n");
    std::string manyLines = "GET / HTTP/1.1\r\n";
    while (manyLines.size() < 1100) manyLines += "X-Filler: 0123456789\r\n";
    struct Case {
        std::string text;
        bool wholeOnly;  // fed byte by byte, the head completes before the stray bytes come
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nA: b\n\r\n", false},
        // One byte over the cap: bodies are no larger than a framed request.
        {"POST / HTTP/1.1\r\nContent-Length: 16385\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", false},
        {longLine, false},
        {manyLines + "\r\n", false},
        {"GET / HTTP/1.1\r\n\r\nbody without length", true},
        {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\nx", true},
        {"GET / HTTP/1.1\r\nContent-Length: -4\r\n\r\nx", true},
    };
    for (const Case &c : cases) {
        // Each case is fed whole and then byte by byte, since a refusal must not depend on how the
        // bytes arrive.
        for (size_t step : {size_t{0}, size_t{1}}) {
            if (step == 1 && c.wholeOnly) continue;
            Msg msg;
            EXPECT_EQ(Feed(msg.get(), c.text, step), -1) << step << ": " << c.text.substr(0, 60);
            // No failed parse leaves a body behind.
            EXPECT_EQ(msg->pBody, nullptr);
        }
    }
}

// Header names and values are matched without regard to case ("content-length", "KEEP-ALIVE").
// Feeding in 5-byte pieces also splits header lines across calls.
TEST(HttpParse, HeadersPastTheSixtyFourthAreDroppedButLengthAndKeepAliveCount) {
    std::string text = "POST /x HTTP/1.1\r\n";
    for (int i = 0; i < COMMON_HTTP_MAX_HEADERS; i++)
        text += Cat("H", std::to_string(i), ": v\r\n");
    text += "content-length: 3\r\nCONNECTION: KEEP-ALIVE\r\n\r\nabc";
    Msg msg;
    ASSERT_EQ(Feed(msg.get(), text, 5), static_cast<int>(text.size()));
    EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
    // The count stops at the cap with H63 last, yet the two headers past it still set the body
    // length and keep-alive.
    EXPECT_EQ(msg->nHeaderNum, COMMON_HTTP_MAX_HEADERS);
    EXPECT_EQ(Header(msg.get(), 63), "H63=v");
    EXPECT_EQ(msg->bKeepAlive, 1);
    EXPECT_EQ(Body(msg.get()), "abc");
}

TEST(HttpParse, BodyCompletesOnlyWhenAllItsBytesArrived) {
    // A body that fits behind the head stays in the buffer; a larger one
    // gets a block of its own; the largest allowed still parses.
    struct Case {
        int length;
        int32_t bodyAlloc;
    };
    // A 10-byte body stays in the buffer and a 2000-byte one gets its own block.
    // COMMON_HTTP_MAX_CONTENT_LENGTH, the largest length allowed, must also parse.
    for (Case c : {Case{10, 0}, Case{2000, 1}, Case{COMMON_HTTP_MAX_CONTENT_LENGTH, 1}}) {
        std::string body(static_cast<size_t>(c.length), 'b');
        // Marking the first and last bytes exposes a copy that is shifted or cut short.
        body.front() = '<';
        body.back() = '>';
        std::string head =
            Cat("PUT /x HTTP/1.1\r\nContent-Length: ", std::to_string(c.length), "\r\n\r\n");
        Msg msg;
        // The head alone leaves the record waiting in the body state.
        ASSERT_GT(Feed(msg.get(), head), 0);
        EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_BODY);
        ASSERT_GT(Feed(msg.get(), body.substr(0, body.size() - 1), 3), 0);
        EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_BODY) << c.length;
        // The final byte is consumed on its own and completes the message.
        ASSERT_EQ(Feed(msg.get(), body.substr(body.size() - 1)), 1);
        EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
        EXPECT_EQ(msg->bBodyAlloc, c.bodyAlloc) << c.length;
        EXPECT_EQ(Body(msg.get()), body);
    }
}

// Null data or a zero length returns 0 without creating the receive buffer, a null record gives
// -1, and Init and Free accept null and return 0.
TEST(HttpParse, NoBytesDoNothing) {
    Msg msg;
    char byte = 'G';
    EXPECT_EQ(Common_Http_Parse(nullptr, 5, msg.get()), 0);
    EXPECT_EQ(Common_Http_Parse(&byte, 0, msg.get()), 0);
    EXPECT_EQ(msg->pRecvBuf, nullptr);
    EXPECT_EQ(Common_Http_Parse(&byte, 1, nullptr), -1);
    EXPECT_EQ(Common_Http_Init(nullptr), 0);
    EXPECT_EQ(Common_Http_Free(nullptr), 0);
}

TEST(HttpParse, NextMessageOnTheSameRecordStartsClean) {
    // The first body is 1500 bytes, large enough for a block of its own, so reuse must also drop
    // that block.
    const std::string big(1500, 'z');
    const std::string first =
        Cat("POST /one HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 1500\r\n\r\n", big);
    const std::string second = "GET /two HTTP/1.1\r\n\r\n";
    const std::string third = "PUT /three HTTP/1.1\r\nContent-Length: 2\r\n\r\nok";
    // Sent together, the bytes after each message stay for the next one.
    const std::string stream = first + second + third;
    Msg msg;
    // Feed stops at the first completion, so used equals first.size() and marks where the second
    // message begins.
    int used = Feed(msg.get(), stream);
    ASSERT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
    EXPECT_EQ(Body(msg.get()), big);
    EXPECT_EQ(msg->nHeaderNum, 2);

    // Nothing carries over from the first message: headers, keep-alive, body and length are all
    // reset.
    ASSERT_GT(Feed(msg.get(), stream.substr(static_cast<size_t>(used), second.size())), 0);
    ASSERT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
    EXPECT_STREQ(msg->pszUri, "/two");
    EXPECT_EQ(msg->nHeaderNum, 0);
    EXPECT_EQ(msg->bKeepAlive, 0);
    EXPECT_EQ(msg->pBody, nullptr);
    EXPECT_EQ(msg->nContentLength, 0);

    ASSERT_GT(Feed(msg.get(), third), 0);
    ASSERT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
    EXPECT_STREQ(msg->pszUri, "/three");
    EXPECT_EQ(Body(msg.get()), "ok");
}

// A connected pair of stream sockets; the reading end is non-blocking.
struct SocketPair {
    // -1 marks a closed end so the destructor skips it; a test that closes the writer early stores
    // -1 here.
    int reader = -1, writer = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        reader = fds[0];
        writer = fds[1];
        // Only the reader is non-blocking, so Recv returns when nothing is waiting, while writes
        // still block until they are taken.
        fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() {
        if (reader >= 0) close(reader);
        if (writer >= 0) close(writer);
    }
    void Send(const std::string &text) const {
        // A failed ASSERT here returns only from Send, not from the calling test.
        ASSERT_EQ(send(writer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
};

// Receives until the message is complete or a call fails.
int RecvAll(int fd, CommonHttpMsg *msg, int maxCalls = 100) {
    // Reaching maxCalls without completing also returns 0, so callers check nState afterwards.
    for (int i = 0; i < maxCalls; i++) {
        if (Common_Http_Recv(fd, msg) < 0) return -1;
        if (msg->nState == COMMON_HTTP_STATE_COMPLETE) return 0;
    }
    return 0;
}

TEST(HttpRecv, BodyArrivingLaterCompletesTheMessage) {
    // A 10-byte body fits behind the head, while a 1500-byte one needs its own block; both arrive
    // as 4 bytes and then the rest.
    for (int length : {10, 1500}) {
        SocketPair pair;
        Msg msg;
        pair.Send(Cat("POST /x HTTP/1.1\r\nContent-Length: ", std::to_string(length), "\r\n\r\n"));
        EXPECT_EQ(RecvAll(pair.reader, msg.get()), 0);
        EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_BODY);
        std::string body(static_cast<size_t>(length), 'q');
        pair.Send(body.substr(0, 4));
        EXPECT_EQ(RecvAll(pair.reader, msg.get()), 0);
        EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_BODY);
        pair.Send(body.substr(4));
        EXPECT_EQ(RecvAll(pair.reader, msg.get()), 0);
        ASSERT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
        EXPECT_EQ(Body(msg.get()), body);
    }
}

TEST(HttpRecv, NothingToReadIsNoFailureButAClosedPeerIs) {
    SocketPair pair;
    Msg msg;
    EXPECT_EQ(Common_Http_Recv(pair.reader, msg.get()), 0);  // EAGAIN
    EXPECT_EQ(msg->nRecvLen, 0);
    pair.Send("GET /x HTTP/1.1\r\nHo");
    EXPECT_EQ(Common_Http_Recv(pair.reader, msg.get()), 0);
    EXPECT_EQ(msg->nState, COMMON_HTTP_STATE_HEADERS);
    // Closing the writer makes the next read reach end of file, and Recv counts that as a failure
    // while a message is still partial.
    close(pair.writer);
    pair.writer = -1;
    EXPECT_EQ(Common_Http_Recv(pair.reader, msg.get()), -1);
    // An invalid descriptor and a null record both fail.
    EXPECT_EQ(Common_Http_Recv(-1, msg.get()), -1);
    EXPECT_EQ(Common_Http_Recv(pair.reader, nullptr), -1);
}

TEST(HttpRecv, PipelinedMessagesAreAllDelivered) {
    SocketPair pair;
    Msg msg;
    // Both messages go out in one send. The second must still complete within three calls, so
    // bytes left over after the first stay in the record for the next.
    pair.Send(
        "PUT /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
        "PUT /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nyou");
    std::vector<std::string> seen;
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(RecvAll(pair.reader, msg.get(), 3), 0);
        ASSERT_EQ(msg->nState, COMMON_HTTP_STATE_COMPLETE);
        seen.push_back(Cat(msg->pszUri, ":", Body(msg.get())));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"/a:hi", "/b:you"}));
}

TEST(HttpRecv, OversizedHeadFails) {
    SocketPair pair;
    Msg msg;
    // A 1100-byte URI overflows the head and fails through Recv, just as it does through Parse.
    pair.Send(Cat("GET /", std::string(1100, 'a'), " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(RecvAll(pair.reader, msg.get()), -1);
}

}  // namespace
