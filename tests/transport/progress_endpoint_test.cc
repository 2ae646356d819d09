// The upgrade progress endpoint: the reply it builds, which requests it
// answers, and its thread on a real loopback port (a silent client, a
// busy port, a request longer than the one receive it reads).
#include "transport/progress_endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/wait_until.h"
#include "transport/net_util.h"

namespace {

const std::string kHeaders =
    "HTTP/1.1 200\r\nServer: nginx\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
    "Connection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nExpires: -1\r\n"
    "Strict-Transport-Security: max-age=31536000\r\nX-Frame-Options: SAMEORIGIN\r\n"
    "X-Content-Type-Options: nosniff\r\nX-XSS-Protection: 1; mode=block\r\n\r\n";

std::string Reply(const std::string &chunkSize, const std::string &body) {
    return kHeaders + chunkSize + "\r\n" + body + "\r\n0\r\n\r\n";
}

std::string Build(int result, int progress) {
    char out[PROGRESS_REPLY_MAX];
    const int length = progress_endpoint_BuildReply(result, progress, out, sizeof out);
    return length < 0 ? std::string("<none>") : std::string(out, static_cast<size_t>(length));
}

TEST(ProgressReply, ByteForByteWithTheBodyAsOneLowerCaseHexChunk) {
    // 35 bytes is 0x23; 43 bytes shows the letters in lower case.
    EXPECT_EQ(Build(0, 40), Reply("23", "{\"Result\":0,\"Data\":{\"Progress\":40}}"));
    EXPECT_EQ(Build(0, 100), Reply("24", "{\"Result\":0,\"Data\":{\"Progress\":100}}"));
    EXPECT_EQ(Build(0, -1), Reply("23", "{\"Result\":0,\"Data\":{\"Progress\":-1}}"));
    EXPECT_EQ(Build(-1, 0), Reply("23", "{\"Result\":-1,\"Data\":{\"Progress\":0}}"));
    EXPECT_EQ(Build(0, 1234567890), Reply("2b", "{\"Result\":0,\"Data\":{\"Progress\":1234567890}}"));
    EXPECT_EQ(Build(-2147483647 - 1, -2147483647 - 1),
              Reply("36", "{\"Result\":-2147483648,\"Data\":{\"Progress\":-2147483648}}"));
}

TEST(ProgressReply, TooSmallABufferGivesNoReply) {
    char out[64];
    EXPECT_EQ(progress_endpoint_BuildReply(0, 40, out, sizeof out), -1);
    EXPECT_EQ(progress_endpoint_BuildReply(0, 40, nullptr, 0), -1);
}

TEST(ProgressReply, ReportedProgressByStageAndOutcome) {
    struct Case {
        int partial, progress, result, reported;
    } cases[] = {
        {3, 40, 0, 40},     // the job's own figure while it runs
        {5, 63, 0, 63},
        {7, 0, 0, 100},     // the last stage is complete whatever was stored
        {7, 55, -1, 100},
        {5, 40, -1, -1},    // a failure
        {2, 12, -2, 12},    // a cancel is no failure
    };
    for (const Case &c : cases)
        EXPECT_EQ(progress_endpoint_Reported(c.partial, c.progress, c.result), c.reported)
            << c.partial << "/" << c.progress << "/" << c.result;
}

TEST(ProgressRequest, EitherNameAnywhereInTheFirst1024Bytes) {
    const std::string padding(1000, 'x');
    struct Case {
        std::string request;
        bool matches;
    } cases[] = {
        {"GET /cgi-bin/GetProgress?_=17 HTTP/1.1\r\nHost: cam\r\n\r\n", true},
        {"POST /goform/frmUpgradeProgress HTTP/1.1\r\n\r\n", true},
        {"POST /x HTTP/1.1\r\nContent-Length: 18\r\n\r\nfrmUpgradeProgress", true},
        {"BREW /GetProgress", true},
        {std::string("GET /\0/", 7) + "GetProgress", true},  // after a NUL byte
        {padding + "GetProgress", true},                      // ends at byte 1011
        {padding + std::string(20, 'y') + "GetProgress", false},  // straddles byte 1024
        {"GET /index.html HTTP/1.1\r\n\r\n", false},
        {"GET /getprogress HTTP/1.1\r\n\r\n", false},  // the names are matched as they stand
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(progress_endpoint_Matches(c.request.data(), c.request.size()), c.matches) << c.request;
    EXPECT_FALSE(progress_endpoint_Matches(nullptr, 10));
}

// The job's state and the web port the endpoint under test sees.
std::atomic<int> g_port{0};
std::atomic<int> g_partial{0}, g_progress{0}, g_result{0}, g_queryResult{0};

int FakePort(int *port) {
    *port = g_port.load();
    return 0;
}

int FakeStatus(int *partial, int *progress, int *result) {
    *partial = g_partial.load();
    *progress = g_progress.load();
    *result = g_result.load();
    return g_queryResult.load();
}

bool WaitFor(const std::function<bool()> &condition) {
    return test_wait::WaitUntil(condition, test_wait::kGenerous, std::chrono::milliseconds(10));
}

class ProgressEndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_port = nettest::FreePort();
        g_partial = 3;
        g_progress = 40;
        g_result = 0;
        g_queryResult = 0;
        endpoint_.sources = {FakePort, FakeStatus};
    }
    void TearDown() override { progress_endpoint_Stop(&endpoint_); }

    void StartListening() {
        ASSERT_EQ(progress_endpoint_Start(&endpoint_), 0);
        ASSERT_TRUE(WaitFor([&] { return endpoint_.nListenPort.load() == g_port.load(); }));
    }

    // Sends request on a new connection; everything the endpoint sent back.
    std::string Ask(const std::string &request) {
        const int fd = nettest::ConnectLoopback(g_port);
        if (fd < 0) return "<no connection>";
        nettest::SendAll(fd, request);
        std::string reply = nettest::RecvUntilClose(fd);
        close(fd);
        return reply;
    }

    ProgressEndpoint endpoint_;
};

const char *const kPoll = "GET /GetProgress HTTP/1.1\r\nHost: camera\r\n\r\n";

TEST_F(ProgressEndpointTest, AnswersPollsWithTheJobsStateAndClosesOthersUnanswered) {
    StartListening();
    EXPECT_EQ(Ask(kPoll), Reply("23", "{\"Result\":0,\"Data\":{\"Progress\":40}}"));
    EXPECT_EQ(Ask("GET /index.html HTTP/1.1\r\n\r\n"), "");
    g_partial = 7;
    EXPECT_EQ(Ask("POST /frmUpgradeProgress HTTP/1.1\r\n\r\n"),
              Reply("24", "{\"Result\":0,\"Data\":{\"Progress\":100}}"));
    g_partial = 5;
    g_result = -1;
    EXPECT_EQ(Ask(kPoll), Reply("23", "{\"Result\":0,\"Data\":{\"Progress\":-1}}"));
    g_queryResult = -1;
    EXPECT_EQ(Ask(kPoll), Reply("24", "{\"Result\":-1,\"Data\":{\"Progress\":40}}"));
}

TEST_F(ProgressEndpointTest, StartsOnceWhileItRuns) {
    StartListening();
    EXPECT_EQ(progress_endpoint_Start(&endpoint_), -1);
    EXPECT_EQ(Ask(kPoll), Reply("23", "{\"Result\":0,\"Data\":{\"Progress\":40}}"));
}

TEST_F(ProgressEndpointTest, SilentClientIsClosedAndDoesNotStopTheNextPoll) {
    StartListening();
    const int silent = nettest::ConnectLoopback(g_port, 10000);
    ASSERT_GE(silent, 0);
    // Served one at a time: without a time-out on the receive, this poll
    // would wait for the silent client for ever.
    EXPECT_EQ(Ask(kPoll), Reply("23", "{\"Result\":0,\"Data\":{\"Progress\":40}}"));
    char byte;
    EXPECT_EQ(recv(silent, &byte, 1, 0), 0) << "the silent connection is closed, not left open";
    close(silent);
}

TEST_F(ProgressEndpointTest, LongRequestEndsInAnOrderlyClose) {
    StartListening();
    // The endpoint reads 1024 bytes. Closing over the unread rest would
    // reset the connection, and a client's stack may drop the reply it
    // has not read yet when the reset comes (Linux keeps it, so the test
    // looks at how the connection ended).
    const std::string request = std::string(kPoll).substr(0, 27) + "Cookie: " + std::string(6000, 'c') + "\r\n\r\n";
    for (int i = 0; i < 5; ++i) {
        const int fd = nettest::ConnectLoopback(g_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(nettest::SendAll(fd, request));
        std::string reply;
        char chunk[4096];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<size_t>(n));
        const int error = n < 0 ? errno : 0;
        close(fd);
        EXPECT_EQ(reply, Reply("23", "{\"Result\":0,\"Data\":{\"Progress\":40}}")) << "poll " << i;
        EXPECT_EQ(n, 0) << "poll " << i << " ended by " << std::strerror(error);
    }
}

TEST_F(ProgressEndpointTest, BusyPortIsTriedAgainUntilItIsFree) {
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    const sockaddr_in address = nettest::Loopback(g_port);
    ASSERT_EQ(bind(blocker, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);

    ASSERT_EQ(progress_endpoint_Start(&endpoint_), 0);
    EXPECT_TRUE(WaitFor([&] { return endpoint_.nBindFailures.load() >= 2; })) << "tried again";
    EXPECT_EQ(endpoint_.nListenPort.load(), 0);
    close(blocker);
    ASSERT_TRUE(WaitFor([&] { return endpoint_.nListenPort.load() == g_port.load(); }));
    EXPECT_EQ(Ask(kPoll), Reply("23", "{\"Result\":0,\"Data\":{\"Progress\":40}}"));
}

}  // namespace
