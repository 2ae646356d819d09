// The tool's side of the wire: envelopes written at paths, framed
// messages split into pieces and put back together (out of order, two
// senders at once), HTTP requests made and replies read.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tidectl/cameras/wire.h"

namespace tidectl {
namespace {

// inet_pton's result is not checked, so only valid dotted addresses may be passed.
sockaddr_in Sender(const char *ip, uint16_t port) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return Endpoint(a, port);
}

// Data/Note sets the envelope's size, and with it how many pieces the framing needs.
JsonPtr Envelope(const std::string &note) {
    JsonPtr env = NewObject();
    SetText(env.get(), "Header/Uri", "/Update/Discovery");
    SetText(env.get(), "Header/Method", "get");
    SetText(env.get(), "Data/Note", note);
    return env;
}

// A write at "head/seq" after one at the same path replaces the member rather than adding a second
// one; "seq" then prints after "reply". A whole-valued double prints without a fraction.
TEST(JsonDocTest, WritesMakeTheObjectsOnTheWayAndReplaceAMember) {
    JsonPtr doc = NewObject();
    SetInt(doc.get(), "head/seq", 7);
    SetBool(doc.get(), "head/reply", true);
    SetText(doc.get(), "head/seq", "again");
    SetDouble(doc.get(), "magic", 1937141359.0);
    EXPECT_EQ(PrintJson(doc.get()), R"({"head":{"reply":true,"seq":"again"},"magic":1937141359})");
}

// The same envelope is framed twice, with ids 5 and 9 and pieces of at most 1000 bytes. A's pieces
// are fed in reverse, interleaved with B's pieces from another address. The assembler keeps the
// two apart by sender and gives each whole message once, on that message's last missing piece.
TEST(FramedTest, PiecesOfTwoSendersComeTogetherInAnyOrder) {
    const std::string note(3000, 'n');
    JsonPtr env = Envelope(note);
    std::vector<std::string> a = FramedDatagrams(env.get(), 5, 1000);
    std::vector<std::string> b = FramedDatagrams(env.get(), 9, 1000);
    // The 3000-byte note plus the rest of the envelope is over 3 x 1000 bytes, so four pieces.
    ASSERT_EQ(a.size(), 4u);  // 3000 bytes of note plus the envelope
    std::reverse(a.begin(), a.end());
    Reassembler assembler;
    std::vector<Reply> done;
    for (size_t i = 0; i < a.size(); ++i) {
        for (auto [bytes, from] : {std::pair{a[i], Sender("192.0.2.10", 10008)},
                                   std::pair{b[i], Sender("192.0.2.11", 10008)}}) {
            Reply piece;
            piece.from = from;
            if (auto whole = assembler.Add(std::move(piece), bytes)) done.push_back(std::move(*whole));
        }
    }
    ASSERT_EQ(done.size(), 2u);
    for (const Reply &r : done) {
        EXPECT_EQ(r.fragments, 4);
        EXPECT_EQ(TextAt(r.Data(), "Note"), note);
    }
    // Finished messages are not kept, so nothing is left over.
    EXPECT_TRUE(assembler.Leftovers().empty());
}

// Every piece but the last is fed in. Add returns nothing for each, and Leftovers then reports the
// partial message flagged incomplete.
TEST(FramedTest, AMissingPieceIsReportedIncomplete) {
    JsonPtr env = Envelope(std::string(2500, 'x'));
    std::vector<std::string> pieces = FramedDatagrams(env.get(), 0, 1000);
    Reassembler assembler;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        Reply piece;
        piece.from = Sender("192.0.2.10", 10008);
        EXPECT_FALSE(assembler.Add(std::move(piece), pieces[i]));
    }
    std::vector<Reply> left = assembler.Leftovers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].incomplete);
}

// The fragment extension just after the frame head is rewritten so its index equals its count, one
// past the last valid index. Add drops that piece and keeps no partial state for it.
TEST(FramedTest, ABadPieceIndexIsDropped) {
    JsonPtr env = Envelope(std::string(2500, 'x'));
    std::string piece = FramedDatagrams(env.get(), 0, 1000)[0];
    UpdateFragExt ext{};
    std::memcpy(&ext, piece.data() + UPDATE_FRAME_HEAD_LEN, sizeof ext);
    ext.nIndex = ext.nCount;  // past the end
    std::memcpy(piece.data() + UPDATE_FRAME_HEAD_LEN, &ext, sizeof ext);
    Reassembler assembler;
    EXPECT_FALSE(assembler.Add(Reply{}, piece));
    EXPECT_TRUE(assembler.Leftovers().empty());
}

// The method is upper-cased in the request line, and Header members other than Uri and Method
// become HTTP headers. The host argument becomes Host, extra headers are added as given, and Data
// becomes the body.
TEST(HttpTest, RequestCarriesMethodUriHeadersAndData) {
    JsonPtr env = Envelope("hi");
    SetText(env.get(), "Header/Method", "put");
    SetText(env.get(), "Header/Permanent", "1");
    std::string request = HttpRequest(env.get(), "192.0.2.10", {"X-Extra: yes"});
    // rfind at position 0 tests for a prefix.
    EXPECT_EQ(request.rfind("PUT /Update/Discovery HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nPermanent: 1\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nHost: 192.0.2.10\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nX-Extra: yes\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find(R"({"Note":"hi"})"), std::string::npos) << request;
}

// A 200 reply whose body has no Header still reads as Code 0, and Data() is the body itself.
// ReplyToJson shows the HTTP headers under "headers".
TEST(HttpTest, ReplyStatusHeadersAndBody) {
    const std::string body = R"({"SerialNumber":"A31C24120042"})";
    const std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    Reply r;
    ASSERT_TRUE(ParseHttpReply(raw, r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.Code(), 0);
    EXPECT_EQ(TextAt(r.Data(), "SerialNumber"), "A31C24120042");
    JsonPtr shown = ReplyToJson(r);
    EXPECT_EQ(TextAt(shown.get(), "headers/Content-Type"), "application/json");
}

// Headers not ended by a blank line do not make a reply.
TEST(HttpTest, AReplyWithoutItsEndIsNotOne) {
    Reply r;
    EXPECT_FALSE(ParseHttpReply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", r));
}

}  // namespace
}  // namespace tidectl
