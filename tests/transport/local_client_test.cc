/*
 * Tests Update_Tcp_Require against FakeService, a one-connection loopback server on its own thread
 * that reads one framed request, replays scripted reply bytes with delays, then holds the socket
 * or closes it. The cases check the exact request bytes, a reply assembled from pieces, a time-out
 * applied to each wait, refusal of bad headers without waiting for a payload, and bad arguments.
 * Each service is built before the call so its port is known, and its destructor joins the thread,
 * so it must outlive the call.
 */
#include "transport/local_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "transport/limits.h"
#include "transport/net_util.h"

namespace {

using nettest::Frame;

// A one-shot framed service: reads one request whole, then plays its
// script (bytes after delays) and closes, or goes silent for holdMs.
class FakeService {
public:
    // One scripted write: sleep delayMs, then send bytes.
    struct Step {
        int delayMs;
        std::string bytes;
    };

    // Binds port 0 and reads back the port the kernel chose; listen runs before the thread starts,
    // so a client connecting right after construction is queued even before accept.
    explicit FakeService(std::vector<Step> script, int holdMs = 0)
        : script_(std::move(script)), holdMs_(holdMs) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = nettest::Loopback(0);
        bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        listen(listen_, 4);
        socklen_t len = sizeof(addr);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // Joins before closing the listener, so destruction waits out the script and the hold time.
    ~FakeService() {
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    const std::string &request() const { return request_; }  // valid after the call

private:
    void Serve() {
        int fd = accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        // A five-second receive time-out keeps Serve from blocking forever when no request comes.
        timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        request_ = nettest::RecvExactly(fd, sizeof(UpdateFrameHead));
        UpdateFrameHead head = nettest::HeadOf(request_);
        // The request is the header plus nLength bytes; a zero or negative length reads the header
        // alone.
        if (head.nLength > 0) request_ += nettest::RecvExactly(fd, static_cast<size_t>(head.nLength));
        for (const Step &s : script_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
            nettest::SendAll(fd, s.bytes);
        }
        // Holding the socket open after the script makes a client that expects more bytes hit its
        // own time-out instead of seeing a close.
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs_));
        close(fd);
    }

    std::vector<Step> script_;
    int holdMs_;
    int listen_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

CommonJson *Request() {
    return Common_Json_Parse("{\"Header\":{\"Uri\":\"/Core/Mac\"},\"Data\":{\"Mac\":\"00:1a\"}}",
                             nullptr, nullptr);
}

// Only magic, length and extension length are set and every other field is zero, so cases can
// announce lengths that disagree with the bytes that follow.
std::string Head(int32_t length, uint8_t ext = 0, uint32_t magic = UPDATE_FRAME_MAGIC) {
    UpdateFrameHead head = {};
    head.nMagic = magic;
    head.nLength = length;
    head.nExtLen = ext;
    return std::string(reinterpret_cast<const char *>(&head), sizeof(head));
}

TEST(UpdateTcpRequire, SendsCompactFramedRequestAndAssemblesReplyFromPieces) {
    // Extension of 4 bytes, then the payload, all in small pieces.
    const std::string text = "{\"Header\":{\"Code\":0},\"Data\":{\"Port\":554}}";
    // nLength counts the text and its terminating zero; the 4-byte extension sits between header
    // and payload and is counted only by nExtLen.
    std::string wire = Head(static_cast<int32_t>(text.size() + 1), 4) + "EXTN" + text;
    wire.push_back('\0');
    std::vector<FakeService::Step> script;
    // Five-byte pieces 2 ms apart split even the header, so the client must loop until each part
    // is complete.
    for (size_t i = 0; i < wire.size(); i += 5) script.push_back({2, wire.substr(i, 5)});
    FakeService service(script);

    CommonJson *request = Request();
    CommonJson *reply = nullptr;
    ASSERT_EQ(Update_Tcp_Require("127.0.0.1", service.port(), request, &reply, 3000), 0);
    int port = 0;
    EXPECT_NE(Common_Json_GetAttrValue(reply, -1, "Data/Port", nullptr, nullptr, &port, nullptr),
              nullptr);
    EXPECT_EQ(port, 554);
    Common_Json_Delete(reply);

    const std::string want = "{\"Header\":{\"Uri\":\"/Core/Mac\"},\"Data\":{\"Mac\":\"00:1a\"}}";
    EXPECT_EQ(service.request(), Frame(want));  // bytes 8..15 zero, text with its zero
    Common_Json_Delete(request);
}

TEST(UpdateTcpRequire, EachWaitHasItsOwnTimeOut) {
    // Steady pieces, each well within the time-out, longer in total.
    const std::string text = "{\"Header\":{\"Code\":0}}";
    std::string wire = Frame(text);
    std::vector<FakeService::Step> script;
    // One byte every 40 ms makes a frame of a few dozen bytes take well over the 300 ms time-out
    // in total, while no single gap exceeds it, so only a time-out applied to each wait passes.
    for (char c : wire) script.push_back({40, std::string(1, c)});
    FakeService service(script);
    CommonJson *request = Request();
    // With a null reply pointer the call must still succeed, just without handing back a tree.
    EXPECT_EQ(Update_Tcp_Require("127.0.0.1", service.port(), request, nullptr, 300), 0);
    Common_Json_Delete(request);
}

TEST(UpdateTcpRequire, BadRepliesFail) {
    struct Case {
        const char *name;
        std::string reply;
        int holdMs;
    } cases[] = {
        {"wrong magic", Head(3, 0, 0x12345678) + "{}", 0},
        {"zero length", Head(0), 0},
        {"negative length", Head(-5), 0},
        // Announced, never sent, the connection held open: refused from the
        // header alone, before any wait for a payload.
        {"huge length", Head(0x7fffffff), 4000},
        {"over the cap", Head(UPDATE_FRAME_MAX_REPLY + 1), 4000},
        {"not JSON", Frame("not json"), 0},
        {"closed mid-payload", Head(100) + "{\"Hea", 0},
        {"closed without answer", "", 0},
    };
    // A fresh service for each case, since each one serves a single connection.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service({{0, c.reply}}, c.holdMs);
        CommonJson *request = Request();
        CommonJson *reply = reinterpret_cast<CommonJson *>(&service);  // must stay untouched
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Update_Tcp_Require("127.0.0.1", service.port(), request, &reply, 5000), -1);
        EXPECT_EQ(reply, reinterpret_cast<CommonJson *>(&service));
        // Only cases whose service holds the connection check the time: finishing within two
        // seconds against a 5000 ms time-out shows the header was refused without a wait for the
        // announced payload.
        if (c.holdMs > 1000) {  // a wait would last until the service lets go
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
        }
        Common_Json_Delete(request);
    }
}

TEST(UpdateTcpRequire, SilentServiceFailsAfterOneTimeOut) {
    // Empty script and a 3000 ms hold: nothing arrives, and returning within two seconds shows
    // that the 300 ms time-out ended the call, not the close.
    FakeService service({}, 3000);
    CommonJson *request = Request();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Update_Tcp_Require("127.0.0.1", service.port(), request, nullptr, 300), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    Common_Json_Delete(request);
}

TEST(UpdateTcpRequire, RefusesBadArgumentsAndAbsentService) {
    CommonJson *request = Request();
    CommonJson *reply = nullptr;
    EXPECT_EQ(Update_Tcp_Require(nullptr, 10009, request, &reply, 100), -1);
    EXPECT_EQ(Update_Tcp_Require("127.0.0.1", 65535, request, &reply, 100), -1);
    EXPECT_EQ(Update_Tcp_Require("127.0.0.1", 10009, nullptr, &reply, 100), -1);
    EXPECT_EQ(Update_Tcp_Require("not-an-address", 10009, request, &reply, 100), -1);
    // Nothing listens on a port just found free.
    EXPECT_EQ(Update_Tcp_Require("127.0.0.1", nettest::FreePort(), request, &reply, 1000), -1);
    // None of the refused calls may write to reply, so it is still null after all five.
    EXPECT_EQ(reply, nullptr);
    Common_Json_Delete(request);
}

}  // namespace
