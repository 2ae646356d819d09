// The built-in TFTP server against a real UDP client on the loopback
// interface: option negotiation, whole files at several block sizes,
// block numbers past 65535, refusals, and a lost acknowledgement.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "tidectl/cameras/wire.h"
#include "tidectl/servers/tftp_server.h"

namespace tidectl {
namespace {

uint16_t Get16(const std::string &p, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(p[at]) << 8) | static_cast<uint8_t>(p[at + 1]));
}
std::string Op16(uint16_t a, uint16_t b) {
    return {static_cast<char>(a >> 8), static_cast<char>(a & 0xff), static_cast<char>(b >> 8), static_cast<char>(b & 0xff)};
}

in_addr Loopback(uint32_t host = 1) {
    in_addr a{};
    a.s_addr = htonl(0x7f000000u | host);
    return a;
}

class Client {
public:
    // From 127.0.0.<host>: the loopback interface answers for all of 127/8.
    explicit Client(uint32_t host = 1) {
        fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in at = Endpoint(Loopback(host), 0);
        ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&at), sizeof at);
    }
    void Request(uint16_t port, uint16_t op, const std::vector<std::string> &words) {
        std::string req = Op16(op, 0).substr(0, 2);
        for (const std::string &w : words) req.append(w).push_back('\0');
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in to = Endpoint(lo, port);
        ::sendto(fd_.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // The next packet within ms, and where it came from.
    std::optional<std::string> Receive(int ms = 3000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::nullopt;
        std::string buf(70000, '\0');
        socklen_t len = sizeof from_;
        ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from_), &len);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    void Ack(uint16_t block) {
        std::string a = Op16(4, block);
        ::sendto(fd_.get(), a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from_), sizeof from_);
    }
    uint16_t FromPort() const { return ntohs(from_.sin_port); }

    // Acknowledges every data packet from the first one given; returns
    // the file and the block numbers seen (false on a gap or time-out).
    bool Download(std::string first, std::string *file, std::vector<uint16_t> *blocks, size_t blksize) {
        std::optional<std::string> packet = std::move(first);
        while (packet) {
            if (Get16(*packet, 0) != 3) return false;
            blocks->push_back(Get16(*packet, 2));
            file->append(packet->substr(4));
            Ack(blocks->back());
            if (packet->size() - 4 < blksize) return true;
            packet = Receive();
        }
        return false;
    }

private:
    UniqueFd fd_;
    sockaddr_in from_{};
};

class TftpServerTest : public ::testing::Test {
protected:
    void Serve(size_t size, std::vector<in_addr> peers = {Loopback()}) {
        char path[] = "/tmp/tftp_server_test.XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        path_ = path;
        content_.resize(size);
        for (size_t i = 0; i < size; ++i) content_[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
        ASSERT_EQ(::write(fd, content_.data(), size), static_cast<ssize_t>(size));
        ::close(fd);
        TftpServer::Config config;
        config.path = path_;
        config.name = "fw.bin";
        config.address.s_addr = htonl(INADDR_LOOPBACK);
        config.peers = std::move(peers);
        std::string error;
        ASSERT_TRUE(server_.Start(config, &error)) << error;
    }
    void TearDown() override {
        server_.Stop();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    std::string path_, content_;
    TftpServer server_;
};

TEST_F(TftpServerTest, OptionsAreNegotiatedInTheOack) {
    Serve(3000);
    struct Case {
        std::vector<std::string> options;
        std::string oack;  // words after the opcode, '|' for each zero; empty: no OACK, data at once
        size_t blksize;
    };
    const Case cases[] = {
        {{}, "", 512},
        {{"blksize", "1024", "tsize", "0", "timeout", "3"}, "blksize|1024|tsize|3000|timeout|3|", 1024},
        {{"BLKSIZE", "100000"}, "blksize|65464|", 65464},
        {{"blksize", "4"}, "", 512},                       // below the minimum: ignored
        {{"timeout", "0", "windowsize", "8"}, "", 512},     // out of range, unknown
        {{"timeout", "255", "tsize", "0"}, "tsize|3000|", 512},  // longer than a peer may hold a slot
        {{"tsize", "0", "blksize", "abc"}, "tsize|3000|", 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oack.empty() ? "no oack" : c.oack);
        Client client;
        std::vector<std::string> words = {"fw.bin", "octet"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        client.Request(server_.port(), 1, words);
        std::optional<std::string> first = client.Receive();
        ASSERT_TRUE(first);
        EXPECT_NE(client.FromPort(), server_.port()) << "a transfer answers from its own port";
        if (!c.oack.empty()) {
            ASSERT_EQ(Get16(*first, 0), 6);
            std::string seen = first->substr(2);
            for (char &ch : seen)
                if (ch == '\0') ch = '|';
            EXPECT_EQ(seen, c.oack);
            client.Ack(0);
            first = client.Receive();
            ASSERT_TRUE(first);
        }
        std::string file;
        std::vector<uint16_t> blocks;
        ASSERT_TRUE(client.Download(*first, &file, &blocks, c.blksize));
        EXPECT_EQ(file, content_);
        EXPECT_EQ(blocks.front(), 1);
    }
}

TEST_F(TftpServerTest, AFileOfWholeBlocksEndsWithAnEmptyOne) {
    Serve(4096);
    Client client;
    client.Request(server_.port(), 1, {"/fw.bin", "OCTET"});
    std::string file;
    std::vector<uint16_t> blocks;
    std::optional<std::string> first = client.Receive();
    ASSERT_TRUE(first);
    ASSERT_TRUE(client.Download(*first, &file, &blocks, 512));
    EXPECT_EQ(file, content_);
    EXPECT_EQ(blocks.size(), 9u);
    // The server counts the transfer done once the last ACK arrives.
    EXPECT_TRUE(test_wait::WaitUntil([&] { return server_.Active() == 0; }));
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    TftpPeerStats stats = server_.Peer(lo);
    EXPECT_EQ(stats.completed, 1);
    EXPECT_EQ(stats.bytesAcked, 4096u);
}

TEST_F(TftpServerTest, BlockNumbersRollOverPast65535) {
    // 8-byte blocks reach block 65536 within half a megabyte.
    Serve(65537 * 8 + 3);
    Client client;
    client.Request(server_.port(), 1, {"fw.bin", "octet", "blksize", "8"});
    ASSERT_TRUE(client.Receive());
    client.Ack(0);
    std::optional<std::string> first = client.Receive();
    ASSERT_TRUE(first);
    std::string file;
    std::vector<uint16_t> blocks;
    ASSERT_TRUE(client.Download(*first, &file, &blocks, 8));
    EXPECT_EQ(file, content_);
    ASSERT_EQ(blocks.size(), 65538u);
    EXPECT_EQ(blocks[65534], 65535);
    EXPECT_EQ(blocks[65535], 0);
    EXPECT_EQ(blocks[65537], 2);
}

TEST_F(TftpServerTest, RefusesWritesOtherNamesAndModes) {
    Serve(100);
    struct Case {
        uint16_t op;
        std::vector<std::string> words;
        uint16_t error;
    };
    const Case cases[] = {
        {2, {"fw.bin", "octet"}, 2},
        {1, {"other.bin", "octet"}, 1},
        {1, {"../fw.bin", "octet"}, 1},
        {1, {"fw.bin", "netascii"}, 4},
        {1, {"fw.bin"}, 4},
        {3, {"x", "y"}, 4},
    };
    for (const Case &c : cases) {
        Client client;
        client.Request(server_.port(), c.op, c.words);
        std::optional<std::string> reply = client.Receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(Get16(*reply, 0), 5);
        EXPECT_EQ(Get16(*reply, 2), c.error) << c.words[0];
    }
    EXPECT_EQ(server_.Active(), 0);
}

TEST_F(TftpServerTest, ALostAckIsAnsweredByTheBlockAgainAndARepeatedAckIsNot) {
    Serve(2000);
    Client client;
    client.Request(server_.port(), 1, {"fw.bin", "octet", "timeout", "1"});
    ASSERT_TRUE(client.Receive());
    client.Ack(0);
    std::optional<std::string> block1 = client.Receive();
    ASSERT_TRUE(block1);
    // No ACK: the same block comes again after the time-out.
    std::optional<std::string> again = client.Receive(2500);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *block1);
    client.Ack(1);
    client.Ack(1);  // a late copy of the same ACK
    std::optional<std::string> block2 = client.Receive();
    ASSERT_TRUE(block2);
    EXPECT_EQ(Get16(*block2, 2), 2);
    EXPECT_FALSE(client.Receive(300)) << "a repeated ACK must not send block 2 twice";
}

// A host that is not a camera being upgraded cannot take the slots, and a
// camera cannot take more than its share: requests that are never
// acknowledged hold their slot only for the capped time-out.
TEST_F(TftpServerTest, OnlyTheCamerasBeingUpgradedGetSlotsAndEachOnlyAFew) {
    Serve(2000, {Loopback(1), Loopback(3)});
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < kTftpMaxTransfers; ++i) {
        held.push_back(std::make_unique<Client>(2));
        held.back()->Request(server_.port(), 1, {"fw.bin", "octet", "timeout", "255"});
    }
    EXPECT_FALSE(held.front()->Receive(300)) << "a host that is not served gets no answer at all";
    EXPECT_EQ(server_.Active(), 0);

    for (int i = 0; i < kTftpMaxTransfersPerPeer; ++i) {
        held.push_back(std::make_unique<Client>(1));
        held.back()->Request(server_.port(), 1, {"fw.bin", "octet", "timeout", "255"});
        ASSERT_TRUE(held.back()->Receive());
    }
    Client greedy(1);
    greedy.Request(server_.port(), 1, {"fw.bin", "octet"});
    std::optional<std::string> busy = greedy.Receive();
    ASSERT_TRUE(busy);
    EXPECT_EQ(Get16(*busy, 0), 5) << "one camera's share is used up";

    Client camera(3);
    camera.Request(server_.port(), 1, {"fw.bin", "octet"});
    std::optional<std::string> first = camera.Receive();
    ASSERT_TRUE(first);
    std::string file;
    std::vector<uint16_t> blocks;
    ASSERT_TRUE(camera.Download(*first, &file, &blocks, 512));
    EXPECT_EQ(file, content_);
}

TEST_F(TftpServerTest, ServesSeveralClientsAtOnce) {
    Serve(20000);
    Client a, b;
    a.Request(server_.port(), 1, {"fw.bin", "octet"});
    b.Request(server_.port(), 1, {"fw.bin", "octet", "blksize", "1000"});
    std::optional<std::string> pa = a.Receive(), pb = b.Receive();
    ASSERT_TRUE(pa && pb);
    b.Ack(0);
    pb = b.Receive();
    ASSERT_TRUE(pb);
    EXPECT_NE(a.FromPort(), b.FromPort());
    EXPECT_EQ(server_.Active(), 2);
    std::string fa, fb;
    std::vector<uint16_t> ba, bb;
    // Interleaved: one block of each in turn.
    bool doneA = false, doneB = false;
    while (!doneA || !doneB) {
        if (!doneA) {
            fa += pa->substr(4);
            a.Ack(Get16(*pa, 2));
            doneA = pa->size() - 4 < 512;
            if (!doneA) {
                ASSERT_TRUE(pa = a.Receive());
            }
        }
        if (!doneB) {
            fb += pb->substr(4);
            b.Ack(Get16(*pb, 2));
            doneB = pb->size() - 4 < 1000;
            if (!doneB) {
                ASSERT_TRUE(pb = b.Receive());
            }
        }
    }
    EXPECT_EQ(fa, content_);
    EXPECT_EQ(fb, content_);
}

}  // namespace
}  // namespace tidectl
