#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "json/json.h"
#include "transport/budget.h"
#include "transport/server_fixture.h"

namespace {

using nettest::ConnectLoopback;
using nettest::Frame;
using nettest::ReadFramed;
using nettest::RecvUntilClose;
using nettest::SendAll;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Json {
    CommonJson *p;
    explicit Json(const std::string &text) : p(Common_Json_Parse(text.c_str(), nullptr, nullptr)) {}
    ~Json() { Common_Json_Delete(p); }
    std::string Str(const char *path) const {
        const char *t = nullptr;
        Common_Json_GetAttrValue(p, -1, path, nullptr, &t, nullptr, nullptr);
        return t ? t : "<none>";
    }
    int Int(const char *path) const {
        int v = -99999;
        Common_Json_GetAttrValue(p, -1, path, nullptr, nullptr, &v, nullptr);
        return v;
    }
};

// Reads one HTTP response (head and a Content-Length body) without
// waiting for the connection to close.
std::string ReadHttp(int fd) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) got.push_back(c);
    size_t at = got.find("Content-Length: ");
    if (at == std::string::npos) return got;
    size_t length = std::stoul(got.substr(at + 16));
    return got + nettest::RecvExactly(fd, length);
}

// Closed (or reset, when it closed with our bytes unread) rather than
// still open when the socket's receive time-out passed.
bool ClosedByPeer(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

class TcpServerTest : public ServerTest {};

TEST_F(TcpServerTest, FramedRequestInPiecesIsAnsweredOnceWithItsHeaderEchoed) {
    int fd = ConnectLoopback(port_);
    std::string wire = Frame("{\"Header\":{\"Uri\":\"/Update\"},\"Data\":{\"A\":1}}", "", 0xAB,
                             0x1234, 0xDEADBEEF);
    // The header in two parts, the payload in several.
    const size_t cuts[] = {0, 10, 16, 25, 40, wire.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        ASSERT_TRUE(SendAll(fd, wire.substr(cuts[i], cuts[i + 1] - cuts[i])));
        Pause(30);
    }
    nettest::FramedReply reply = ReadFramed(fd);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.head.nMagic, UPDATE_FRAME_MAGIC);
    EXPECT_EQ(reply.head.nReserved, 0xAB);
    EXPECT_EQ(reply.head.nExtLen, 0);
    EXPECT_EQ(reply.head.nSeq, 0x1234);
    EXPECT_EQ(reply.head.nReserved2, 0xDEADBEEFu);
    EXPECT_EQ(static_cast<size_t>(reply.head.nLength), reply.text.size() + 1);
    Json json(reply.text);
    EXPECT_EQ(json.Int("Header/Code"), 0);
    EXPECT_EQ(json.Int("Data/A"), 1);
    EXPECT_EQ(json.Str("Data/Uri"), "/Update");
    EXPECT_TRUE(ClosedByPeer(fd));  // one request per framed connection
    EXPECT_EQ(stats_.Calls(), 1);
    EXPECT_EQ(stats_.LastIfname(), "(null)");  // TCP requests carry no interface
    close(fd);
}

TEST_F(TcpServerTest, FramedPayloadStartsAfterTheExtension) {
    int fd = ConnectLoopback(port_);
    SendAll(fd, Frame("{\"Data\":{\"B\":2}}", "12345"));
    nettest::FramedReply reply = ReadFramed(fd);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(Json(reply.text).Int("Data/B"), 2);
    close(fd);
}

TEST_F(TcpServerTest, FramedHandlerOutcomes) {
    struct {
        const char *mode;
        const char *want;  // exact reply text, or a code to find
        int code;
    } cases[] = {
        {"fail", nullptr, -6},
        {"none", "{\"Header\":{\"Code\":0}}", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        int fd = ConnectLoopback(port_);
        SendAll(fd, Frame(std::string("{\"Data\":{\"Mode\":\"") + c.mode + "\"}}"));
        nettest::FramedReply reply = ReadFramed(fd);
        ASSERT_TRUE(reply.ok);
        if (c.want) {
            EXPECT_EQ(reply.text, c.want);
        }
        Json json(reply.text);
        EXPECT_EQ(json.Int("Header/Code"), c.code);
        EXPECT_EQ(json.Str("Data/Mode"), "<none>");  // the handler's own reply was dropped
        close(fd);
    }
}

TEST_F(TcpServerTest, BadFramesCloseWithoutReplyOrHandlerCall) {
    auto head = [](int32_t length) {
        UpdateFrameHead h = {};
        h.nMagic = UPDATE_FRAME_MAGIC;
        h.nLength = length;
        return std::string(reinterpret_cast<const char *>(&h), sizeof(h));
    };
    struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"zero length", head(0) + "{}"},
        {"negative length", head(-1)},
        // Announced lengths past the cap are refused from the header alone:
        // the connection closes at once instead of waiting for a payload
        // that a block was made for.
        {"huge length", head(0x7fffffff)},
        {"over the cap", head(UPDATE_FRAME_MAX_REQUEST + 1)},
        {"not JSON", Frame("hello")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ConnectLoopback(port_, IdleTimeoutMs() / 2);
        SendAll(fd, c.bytes);
        EXPECT_TRUE(ClosedByPeer(fd));
        close(fd);
    }
    EXPECT_EQ(stats_.Calls(), 0);
}

TEST_F(TcpServerTest, HttpIsToldFromTheFirstFourBytes) {
    int fd = ConnectLoopback(port_);
    SendAll(fd, "GET");
    Pause(100);  // three bytes decide nothing
    SendAll(fd, " /Update/Discovery HTTP/1.1\r\n\r\n");
    std::string reply = RecvUntilClose(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    // Over HTTP the body is the envelope's "Data".
    Json json(reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_EQ(json.Str("Uri"), "/Update/Discovery");
    close(fd);
}

TEST_F(TcpServerTest, HttpHandlerOutcomesAreBadRequests) {
    for (const char *mode : {"fail", "none"}) {
        SCOPED_TRACE(mode);
        int fd = ConnectLoopback(port_);
        std::string body = std::string("{\"Mode\":\"") + mode + "\"}";
        SendAll(fd, "PUT /Update/X HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
        std::string reply = RecvUntilClose(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
        close(fd);
    }
}

TEST_F(TcpServerTest, HttpConnectionStaysOpenOnlyWhenBothSidesAskForIt) {
    auto request = [](bool askKeep, bool replyKeeps) {
        std::string body = replyKeeps ? "{\"Connection\":\"keep-alive\"}" : "{}";
        return std::string("POST /Update/K HTTP/1.1\r\n") +
               (askKeep ? "Connection: keep-alive\r\n" : "") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    int fd = ConnectLoopback(port_);
    // Two requests in one write: the second is answered from what was
    // already buffered.
    SendAll(fd, request(true, true) + request(true, true));
    EXPECT_NE(ReadHttp(fd).find("200 OK"), std::string::npos);
    EXPECT_NE(ReadHttp(fd).find("Connection: keep-alive"), std::string::npos);
    // A reply after which the connection closes says so, whatever the
    // handler's envelope said.
    SendAll(fd, request(true, false));
    std::string last = ReadHttp(fd);
    EXPECT_NE(last.find("200 OK"), std::string::npos);
    EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
    EXPECT_TRUE(ClosedByPeer(fd));
    close(fd);

    fd = ConnectLoopback(port_);
    SendAll(fd, request(false, true));
    last = ReadHttp(fd);
    EXPECT_NE(last.find("200 OK"), std::string::npos);
    EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
    EXPECT_EQ(last.substr(0, last.find("\r\n\r\n")).find("keep-alive"), std::string::npos) << last;
    EXPECT_TRUE(ClosedByPeer(fd));
    close(fd);
    EXPECT_EQ(stats_.Calls(), 4);
}

// The reply is far larger than the socket buffers: it goes out in many
// partial writes while the client reads slowly.
TEST_F(TcpServerTest, LargeRepliesReachASlowReaderWhole) {
    const int size = 1 << 20;
    for (bool http : {false, true}) {
        SCOPED_TRACE(http ? "http" : "framed");
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in addr = nettest::Loopback(port_);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        std::string body = "{\"Size\":" + std::to_string(size) + "}";
        SendAll(fd, http ? "PUT /Update/Big HTTP/1.1\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body
                         : Frame("{\"Data\":" + body + "}"));
        Pause(200);
        std::string text;
        const char *pad = http ? "Pad" : "Data/Pad";  // an HTTP body is the "Data"
        if (http) {
            std::string reply = RecvUntilClose(fd);
            text = reply.substr(reply.find("\r\n\r\n") + 4);
        } else {
            nettest::FramedReply reply = ReadFramed(fd);
            ASSERT_TRUE(reply.ok);
            text = reply.text;
        }
        EXPECT_TRUE(Json(text).Str(pad) == std::string(size, 'x')) << text.size();
        close(fd);
    }
}

TEST_F(TcpServerTest, ReplyNobodyReadsIsAbandoned) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in addr = nettest::Loopback(port_);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    SendAll(fd, Frame("{\"Data\":{\"Size\":4000000}}"));
    // The connection's thread gives up after the send time-out.
    test_wait::WaitUntil([&] { return stats_.Calls() != 0 && cfg_.nConnCount.load() == 0; });
    EXPECT_EQ(stats_.Calls(), 1);
    EXPECT_EQ(cfg_.nConnCount.load(), 0);
    close(fd);
}

// Takes the whole request budget for a test, and gives back what is
// still held at its end.
class BudgetTaken {
public:
    BudgetTaken() { held_ = transport::ProcessBudget().Acquire(UPDATE_REQUEST_BUDGET, 0); }
    ~BudgetTaken() { Give(); }
    bool Held() const { return held_; }
    void Give() {
        if (held_) transport::ProcessBudget().Release(UPDATE_REQUEST_BUDGET);
        held_ = false;
    }

private:
    bool held_ = false;
};

TEST_F(TcpServerTest, RequestsFindingNoRoomWaitThenAreRefusedUnhandled) {
    BudgetTaken taken;
    ASSERT_TRUE(taken.Held());
    int framed = ConnectLoopback(port_);
    int http = ConnectLoopback(port_);
    SendAll(framed, Frame("{\"Data\":{\"A\":1}}"));
    SendAll(http, "POST /Update HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    nettest::FramedReply reply = ReadFramed(framed);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(Json(reply.text).Int("Header/Code"), -5);
    EXPECT_TRUE(ClosedByPeer(framed));
    EXPECT_EQ(ReadHttp(http).rfind("HTTP/1.1 503 ", 0), 0u);
    EXPECT_TRUE(ClosedByPeer(http));
    EXPECT_EQ(stats_.Calls(), 0);
    close(framed);
    close(http);

    // Room that frees while a request waits serves it.
    int fd = ConnectLoopback(port_);
    SendAll(fd, Frame("{\"Data\":{\"A\":2}}"));
    Pause(300);
    taken.Give();
    reply = ReadFramed(fd);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(Json(reply.text).Int("Data/A"), 2);
    close(fd);
    EXPECT_EQ(transport::ProcessBudget().InUse(), 0);
}

class TcpLimitTest : public ServerTest {
    int IdleTimeoutMs() const override { return 1500; }
};

TEST_F(TcpLimitTest, SilentConnectionsAreClosedWhenTheirTimeIsUp) {
    // A few, not the cap: on a slow machine the first would time out before
    // the last is counted. Giving way at the cap is the eviction tests' part.
    constexpr int kSilent = 4;
    std::vector<int> silent;
    // Each read waits as long as a slow machine may need to accept it and
    // let its time run out.
    for (int i = 0; i < kSilent; ++i) silent.push_back(ConnectLoopback(port_, test_wait::kGenerousMs));
    for (int s : silent) EXPECT_TRUE(ClosedByPeer(s));
    for (int s : silent) close(s);
    EXPECT_TRUE(test_wait::WaitUntil([&] { return cfg_.nConnCount.load() == 0; }));
    // The server still serves once they are gone.
    int fd = ConnectLoopback(port_);
    SendAll(fd, Frame("{}"));
    EXPECT_TRUE(ReadFramed(fd).ok);
    close(fd);
}

// With a time-out far longer than the test, only eviction closes a
// silent connection.
class TcpEvictionTest : public ServerTest {
    int IdleTimeoutMs() const override { return 600000; }
};

TEST_F(TcpEvictionTest, TheOldestSilentConnectionMakesRoom) {
    std::vector<int> silent;
    for (int i = 0; i < UPDATE_TCP_MAX_CONN; ++i) {
        silent.push_back(ConnectLoopback(port_, test_wait::kGenerousMs));
        ASSERT_TRUE(test_wait::WaitUntil([&] { return cfg_.nConnCount.load() > i; })) << i;
    }
    ASSERT_EQ(cfg_.nConnCount.load(), UPDATE_TCP_MAX_CONN);
    int fd = ConnectLoopback(port_);
    SendAll(fd, Frame("{}"));
    EXPECT_TRUE(ReadFramed(fd).ok);
    close(fd);
    EXPECT_TRUE(ClosedByPeer(silent[0])) << "the oldest goes";
    for (size_t i = 1; i < silent.size(); ++i) {
        char c;
        EXPECT_EQ(recv(silent[i], &c, 1, MSG_DONTWAIT), -1) << "connection " << i << " was closed";
        EXPECT_EQ(errno, EAGAIN);
    }
    for (int s : silent) close(s);
}

TEST_F(TcpEvictionTest, ACompleteRequestWaitingForRoomIsNotEvicted) {
    // The first connection's request is complete but waits for room; it is
    // the oldest connection when the cap is reached, yet a silent one goes.
    BudgetTaken taken;
    ASSERT_TRUE(taken.Held());
    int first = ConnectLoopback(port_);
    SendAll(first, Frame("{\"Data\":{\"A\":1}}"));
    ASSERT_TRUE(test_wait::WaitUntil([&] { return cfg_.nConnCount.load() > 0; }));
    // One at a time: more connections at once than the listen backlog holds
    // overflow it on a slow machine, and the kernel's retries of the dropped
    // handshake outlast any wait.
    std::vector<int> silent;
    for (int i = 1; i < UPDATE_TCP_MAX_CONN; ++i) {
        silent.push_back(ConnectLoopback(port_, test_wait::kGenerousMs));
        ASSERT_TRUE(test_wait::WaitUntil([&] { return cfg_.nConnCount.load() > i; })) << i;
    }
    ASSERT_EQ(cfg_.nConnCount.load(), UPDATE_TCP_MAX_CONN);
    int newcomer = ConnectLoopback(port_);
    EXPECT_TRUE(ClosedByPeer(silent[0]));
    taken.Give();
    SendAll(newcomer, Frame("{\"Data\":{\"A\":2}}"));
    nettest::FramedReply reply = ReadFramed(newcomer);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(Json(reply.text).Int("Data/A"), 2);
    reply = ReadFramed(first);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(Json(reply.text).Int("Data/A"), 1);
    for (int fd : silent) close(fd);
    close(first);
    close(newcomer);
}

TEST_F(TcpLimitTest, RequestsBeingAnsweredAreNotCutAndTheExtraWaitsItsTurn) {
    std::vector<int> busy;
    for (int i = 0; i < UPDATE_TCP_MAX_CONN; ++i) {
        busy.push_back(ConnectLoopback(port_, 5000));
        // None ends before the newcomer has been seen to wait.
        SendAll(busy.back(), Frame("{\"Data\":{\"Mode\":\"held\"}}"));
        // One at a time, so that the listen backlog never overflows.
        ASSERT_TRUE(test_wait::WaitUntil([&] { return stats_.Calls() > i; })) << i;
    }
    ASSERT_EQ(stats_.Calls(), UPDATE_TCP_MAX_CONN);
    // Left in the backlog, holding no thread, until a connection ends.
    int extra = ConnectLoopback(port_, 5000);
    SendAll(extra, Frame("{\"Data\":{\"A\":7}}"));
    Pause(300);
    EXPECT_EQ(cfg_.nConnCount.load(), UPDATE_TCP_MAX_CONN);
    EXPECT_EQ(stats_.Calls(), UPDATE_TCP_MAX_CONN);
    stats_.Release();
    for (int b : busy) {
        EXPECT_TRUE(ReadFramed(b).ok);
        close(b);
    }
    nettest::FramedReply reply = ReadFramed(extra);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(Json(reply.text).Int("Data/A"), 7);
    close(extra);
}

}  // namespace
