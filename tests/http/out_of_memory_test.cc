// The HTTP codec with the allocator failing at every allocation in turn:
// a request parsed (whole, or received in pieces over a socket), mapped
// to its envelope, and a reply envelope mapped back and serialised must
// fail with -1 or null and leak nothing once the record is freed, and
// give the same result as without failures once memory suffices.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/alloc_failure.h"
#include "common/memory.h"
#include "http/http.h"
#include "json/json.h"

namespace {

// A request with everything the parser keeps: headers past the common
// ones, a Digest credential and a JSON body.
const std::string kBody = R"({"Data":{"Ipv4":"192.0.2.20","Netmask":"255.255.255.0","Ports":[80,554]}})";
const std::string kRequest =
    "POST /Update/NetConfig?permanent=1 HTTP/1.1\r\n"
    "Host: 192.0.2.10:10008\r\n"
    "Content-Type: application/json\r\n"
    "Authorization: Digest username=\"admin\", realm=\"cam\", nonce=\"n0\", uri=\"/Update\", "
    "response=\"0123456789abcdef\", qop=auth, nc=00000001, cnonce=\"c1\"\r\n"
    "X-Extra: one\r\n"
    "Connection: keep-alive\r\n"
    "Content-Length: " +
    std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

const char *kReply =
    R"({"Header":{"Code":-3,"Method":"POST","Uri":"/Update/NetConfig","Connection":"close",)"
    R"("Content-Type":"application/json"},"Data":{"Ipv4":"192.0.2.20","List":[1,2,{"a":"b"}]}})";

std::string Take(char *text) {
    std::string s = text ? text : "";
    Common_Free(text, __func__, __LINE__);
    return s;
}

// The envelope of the request, printed; empty when a step failed.
std::string EnvelopeOfParsed(CommonHttpMsg *msg) {
    CommonJson *envelope = nullptr;
    if (Common_Http_Http2Json(msg, &envelope) != 0) {
        EXPECT_EQ(envelope, nullptr);
        return {};
    }
    std::string text = Take(Common_Json_PrintUnformatted(envelope, nullptr));
    Common_Json_Delete(envelope);
    return text;
}

std::string ParseToEnvelope(const std::string &raw) {
    CommonHttpMsg msg;
    Common_Http_Init(&msg);
    std::string text;
    const int used = Common_Http_Parse(raw.data(), static_cast<int>(raw.size()), &msg);
    if (used == static_cast<int>(raw.size()) && msg.nState == COMMON_HTTP_STATE_COMPLETE)
        text = EnvelopeOfParsed(&msg);
    else
        EXPECT_EQ(used, -1) << "a parse either completes or fails";
    Common_Http_Free(&msg);
    return text;
}

TEST(HttpOutOfMemory, ARequestParsedAndMappedFailsCleanlyAtEveryAllocation) {
    const std::string want = ParseToEnvelope(kRequest);
    ASSERT_FALSE(want.empty());
    std::string got;
    EXPECT_GT(FailAtEveryAllocation([&](int) {
                  got = ParseToEnvelope(kRequest);
                  return !got.empty();
              }),
              3);
    EXPECT_EQ(got, want);
}

TEST(HttpOutOfMemory, ARequestReceivedInPiecesFailsCleanlyAtEveryAllocation) {
    const std::string want = ParseToEnvelope(kRequest);
    std::string got;
    EXPECT_GE(FailAtEveryAllocation([&](int failAfter) {
                  Common_Memory_FailAfter(-1);
                  int pair[2];
                  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
                  CommonHttpMsg msg;
                  Common_Http_Init(&msg);
                  Common_Memory_FailAfter(failAfter);
                  // Head and body in separate receives, as a slow peer sends them.
                  const size_t head = kRequest.find("\r\n\r\n") + 4;
                  bool ok = true;
                  for (const std::string &piece : {kRequest.substr(0, head), kRequest.substr(head)}) {
                      EXPECT_EQ(write(pair[0], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
                      if (Common_Http_Recv(pair[1], &msg) != 0) {
                          ok = false;
                          break;
                      }
                  }
                  got = ok && msg.nState == COMMON_HTTP_STATE_COMPLETE ? EnvelopeOfParsed(&msg) : std::string();
                  Common_Http_Free(&msg);
                  close(pair[0]);
                  close(pair[1]);
                  return !got.empty();
              }),
              0);
    EXPECT_EQ(got, want);
}

TEST(HttpOutOfMemory, AReplyMappedAndSerialisedFailsCleanlyAtEveryAllocation) {
    CommonJson *reply = Common_Json_Parse(kReply, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    auto serialise = [&]() {
        CommonHttpMsg msg;
        Common_Http_Init(&msg);
        std::string text;
        if (Common_Http_Json2Http(reply, &msg) == 0) {
            int length = -1;
            const char *bytes = Common_Http_Http2String(&msg, &length);
            if (bytes) text.assign(bytes, static_cast<size_t>(length));
        }
        Common_Http_Free(&msg);
        return text;
    };
    const std::string want = serialise();
    ASSERT_FALSE(want.empty());
    std::string got;
    EXPECT_GT(FailAtEveryAllocation([&](int) {
                  got = serialise();
                  return !got.empty();
              }),
              0);
    EXPECT_EQ(got, want);
    Common_Json_Delete(reply);
}

}  // namespace
