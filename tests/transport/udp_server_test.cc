/*
 * Runs the update server's UDP side against a client socket on loopback: plain HTTP discovery
 * datagrams, framed JSON requests, requests split into pieces, and pieces that are broken in
 * various ways. Each test checks the replies and the counts in the ServerTest fixture's stats_.
 * Parse and Fragment read and build the wire layout: a frame head, then a fragment extension when
 * nExtLen says so, then data. ReadFramedReply joins a split reply's pieces in index order. The
 * last test sends with Update_udp_SendPkt straight to a test socket, with no server involved, to
 * pin down how data is split and how sequence numbers advance.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "transport/server_fixture.h"

namespace {

using nettest::RecvDatagram;

// One received datagram split into its parts; ext stays zeroed when the datagram carries no
// fragment extension.
struct Piece {
    UpdateFrameHead head;
    UpdateFragExt ext;
    std::string data;
};

// The extension is taken only when nExtLen equals UPDATE_FRAG_EXT_LEN; any other extension length
// stays at the front of data, so a reply with an odd extension shows up as extra data bytes.
Piece Parse(const std::string &dgram) {
    Piece p = {};
    p.head = nettest::HeadOf(dgram);
    size_t at = sizeof(UpdateFrameHead);
    // The size check keeps a truncated datagram from being copied past its end.
    if (p.head.nExtLen == UPDATE_FRAG_EXT_LEN && dgram.size() >= at + sizeof(UpdateFragExt)) {
        std::memcpy(&p.ext, dgram.data() + at, sizeof(p.ext));
        at += sizeof(UpdateFragExt);
    }
    p.data = dgram.substr(at);
    return p;
}

// A crafted piece of a split message, in the layout the server sends.
std::string Fragment(uint16_t seq, uint32_t total, uint16_t count, uint16_t index,
                     const std::string &data, int32_t length = -1) {
    UpdateFrameHead head = {};
    head.nMagic = UPDATE_FRAME_MAGIC;
    // A non-negative length lets a test announce a length that disagrees with the bytes carried,
    // as the "piece longer than its datagram" send does with 1373 against 1372.
    head.nLength = length >= 0 ? length : static_cast<int32_t>(data.size());
    head.nExtLen = UPDATE_FRAG_EXT_LEN;
    head.nSeq = seq;
    UpdateFragExt ext = {1, total, count, index};
    return std::string(reinterpret_cast<const char *>(&head), sizeof(head)) +
           std::string(reinterpret_cast<const char *>(&ext), sizeof(ext)) + data;
}

std::string JsonStr(const std::string &text, const char *path) {
    CommonJson *json = Common_Json_Parse(text.c_str(), nullptr, nullptr);
    const char *t = nullptr;
    Common_Json_GetAttrValue(json, -1, path, nullptr, &t, nullptr, nullptr);
    std::string out = t ? t : "<none>";
    Common_Json_Delete(json);
    return out;
}

class UdpServerTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The 3000 sets the client's wait, which ShortAndEmptyDatagramsDoNotDelayAnswers counts on
        // when it says "within 3 seconds".
        client_ = nettest::UdpSocket(3000);
    }
    void TearDown() override {
        close(client_);
        ServerTest::TearDown();
    }
    void Send(const std::string &bytes) {
        sockaddr_in to = nettest::Loopback(port_);
        ASSERT_EQ(sendto(client_, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(bytes.size()));
    }
    // A framed reply, reassembled from its pieces when it came in pieces.
    std::string ReadFramedReply() {
        Piece first = Parse(RecvDatagram(client_));
        EXPECT_EQ(first.head.nMagic, UPDATE_FRAME_MAGIC);
        EXPECT_TRUE(first.head.nSeq & UPDATE_FRAME_REPLY_FLAG);
        // nExtLen of zero marks an unsplit reply, whose data is the whole message.
        if (first.head.nExtLen == 0) return first.data;
        std::string whole = first.data;
        // Reads the nCount - 1 remaining pieces and expects them to arrive in index order, which
        // loopback delivery keeps.
        for (int i = 1; i < first.ext.nCount; ++i) {
            Piece next = Parse(RecvDatagram(client_));
            EXPECT_EQ(next.ext.nIndex, i);
            EXPECT_TRUE(next.head.nSeq & UPDATE_FRAME_REPLY_FLAG);
            whole += next.data;
        }
        // The joined bytes must add up to the total the first piece announced.
        EXPECT_EQ(whole.size(), first.ext.nTotal);
        return whole;
    }

    int client_ = -1;
};

TEST_F(UdpServerTest, HttpDatagramIsAnsweredToItsSenderWithTheInterfaceName) {
    // The second request does not end its header block.
    for (const char *request : {"GET /Update/Discovery HTTP/1.1\r\n\r\n",
                                "GET /Update/Discovery HTTP/1.1\r\nHost: cam\r\n"}) {
        SCOPED_TRACE(request);
        Send(request);
        sockaddr_in from;
        std::string reply = RecvDatagram(client_, &from);
        // rfind with position 0 checks that the reply starts with the status line.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        // The reply must come from the server's own port and address, which shows it was sent back
        // from the receiving socket.
        EXPECT_EQ(from.sin_port, htons(static_cast<uint16_t>(port_)));
        EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        // The JSON body starts after the blank line that ends the reply's header block.
        EXPECT_EQ(JsonStr(reply.substr(reply.find("\r\n\r\n") + 4), "Ifname"), "lo");
    }
    EXPECT_EQ(stats_.LastIfname(), "lo");
}

TEST_F(UdpServerTest, FramedDatagramIsAnsweredEvenWhenItsJsonIsBad) {
    Send(nettest::Frame("{\"Data\":{\"Q\":\"x\"}}"));
    EXPECT_EQ(JsonStr(ReadFramedReply(), "Data/Q"), "x");
    Send(nettest::Frame("{not json"));
    EXPECT_EQ(JsonStr(ReadFramedReply(), "Data/Ifname"), "lo");
    // Only the unparseable request is counted as null; the first one echoes its Data back
    // unchanged.
    EXPECT_EQ(stats_.NullRequests(), 1);
}

TEST_F(UdpServerTest, ShortAndEmptyDatagramsDoNotDelayAnswers) {
    Send("abc");
    // Empty datagrams, like "abc", are shorter than a frame head.
    for (int i = 0; i < 5; ++i) Send("");
    Send(nettest::Frame("{}"));
    // Answered within the client's 3-second wait although five empty
    // datagrams came first.
    EXPECT_EQ(JsonStr(ReadFramedReply(), "Data/Ifname"), "lo");
    // One call shows that neither the short datagram nor the empty ones reached dispatch.
    EXPECT_EQ(stats_.Calls(), 1);
}

TEST_F(UdpServerTest, LongRequestInPiecesIsReassembledAndAnswered) {
    const std::string blob(5000, 'b');
    const std::string text = "{\"Data\":{\"Blob\":\"" + blob + "\",\"Size\":3000}}";
    int seq = 100;
    // The length includes the terminating NUL: 17 + 5000 + 14 + 1 = 5032 bytes, which split at
    // 1372 bytes a piece gives 4 datagrams.
    ASSERT_GT(Update_udp_SendPkt(client_, "127.0.0.1", port_, 0, 0, &seq, text.c_str(),
                                 static_cast<int>(text.size() + 1)),
              0);
    EXPECT_EQ(seq, 104);  // four pieces
    std::string reply = ReadFramedReply();
    EXPECT_TRUE(JsonStr(reply, "Data/Blob") == blob);
    // The reply carries the blob plus 3000 bytes of padding, so it is itself split, which
    // exercises the join in ReadFramedReply.
    EXPECT_TRUE(JsonStr(reply, "Data/Pad") == std::string(3000, 'x'));
    EXPECT_EQ(stats_.Calls(), 1);
}

TEST_F(UdpServerTest, BrokenPiecesAreNeverDispatched) {
    const std::string part(UPDATE_UDP_FRAG_DATA, ' ');
    const uint32_t total = 2 * UPDATE_UDP_FRAG_DATA;
    // A gap in the indexes, a gap in the sequence numbers, a piece that
    // runs past the total, a total over the cap, a piece longer than its
    // datagram, an extension that is not a fragment's.
    Send(Fragment(1, total, 2, 0, part));
    // Index 2 where only 0 and 1 can exist.
    Send(Fragment(2, total, 2, 2, part));
    Send(Fragment(1, total, 2, 0, part));
    // Sequence 3 follows 1, so a piece is missing.
    Send(Fragment(3, total, 2, 1, part));
    Send(Fragment(1, 10, 2, 0, "{}"));
    // 2 + 9 bytes is more than the announced total of 10.
    Send(Fragment(2, 10, 2, 1, std::string(9, ' ')));
    Send(Fragment(1, UPDATE_UDP_FRAG_MAX_TOTAL + 1, 20, 0, part));
    // The head announces one byte more than the datagram carries.
    Send(Fragment(1, total, 2, 0, part, UPDATE_UDP_FRAG_DATA + 1));
    UpdateFrameHead odd = nettest::HeadOf(nettest::Frame("{}"));
    odd.nExtLen = 5;
    Send(std::string(reinterpret_cast<const char *>(&odd), sizeof(odd)) + "12345{}");
    // A piece whose slot was lost, then an ordinary request from the same
    // sender, which is answered.
    Send(Fragment(1, total, 2, 0, part));
    Send(nettest::Frame("{\"Data\":{\"After\":\"yes\"}}"));
    EXPECT_EQ(JsonStr(ReadFramedReply(), "Data/After"), "yes");
    // A single call proves none of the broken pieces were dispatched.
    EXPECT_EQ(stats_.Calls(), 1);
}

// Sending straight to a socket of the test: the exact layout of pieces.
TEST(UdpSendPkt, SplitsAt1372BytesOfData) {
    struct {
        int length;
        std::vector<int> pieces;  // data bytes per datagram; one entry: no split
    } cases[] = {
        {1384, {1384}},
        {1385, {1372, 13}},
        {2 * 1372, {1372, 1372}},
        {2 * 1372 + 1, {1372, 1372, 1}},
    };
    int port = 0;
    // The port is returned through the pointer; 2000 sets the receiving socket's wait.
    int rx = nettest::UdpSocket(2000, &port);
    int tx = nettest::UdpSocket();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        std::string data(static_cast<size_t>(c.length), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        // The sequence wraps from 32767 to 0, so three pieces go out as 32767, 0 and 1 and leave
        // seq at 2, which is count - 1.
        int seq = 32767;  // wraps to 0 after the first datagram
        ASSERT_GT(Update_udp_SendPkt(tx, "127.0.0.1", port, 1, 0xBEEF, &seq, data.data(), c.length),
                  0);
        std::string whole;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            std::string dgram = RecvDatagram(rx);
            // No datagram may exceed UPDATE_UDP_PKT_MAX, head and extension included.
            ASSERT_LE(dgram.size(), static_cast<size_t>(UPDATE_UDP_PKT_MAX));
            Piece p = Parse(dgram);
            EXPECT_EQ(p.head.nSeq, UPDATE_FRAME_REPLY_FLAG | (i == 0 ? 32767 : i - 1));
            // The 0xBEEF argument shows up in nReserved2 of every piece.
            EXPECT_EQ(p.head.nReserved2, 0xBEEFu);
            EXPECT_EQ(p.head.nLength, c.pieces[i]);
            EXPECT_EQ(p.data.size(), static_cast<size_t>(c.pieces[i]));
            if (c.pieces.size() == 1) {
                EXPECT_EQ(p.head.nExtLen, 0);
            } else {
                EXPECT_EQ(p.head.nExtLen, UPDATE_FRAG_EXT_LEN);
                EXPECT_EQ(p.ext.nFirst, 1u);
                EXPECT_EQ(p.ext.nTotal, static_cast<uint32_t>(c.length));
                EXPECT_EQ(p.ext.nCount, c.pieces.size());
                EXPECT_EQ(p.ext.nIndex, i);
            }
            whole += p.data;
        }
        EXPECT_EQ(whole, data);
        // For a single datagram seq ends at 0 (32767 wraps), again count - 1.
        EXPECT_EQ(seq, static_cast<int>(c.pieces.size()) - 1);
    }
    // An address that cannot be parsed makes the send return a negative value.
    EXPECT_LT(Update_udp_SendPkt(tx, "not an address", port, 1, 0, nullptr, "x", 1), 0);
    close(rx);
    close(tx);
}

}  // namespace
