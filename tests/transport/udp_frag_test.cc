#include "transport/udp_frag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport/server.h"

namespace {

using transport::FragResult;

// One piece as a peer sends it: sequence number, announced total, index,
// data bytes carried.
struct PieceSpec {
    uint16_t seq;
    uint32_t total;
    uint16_t index;
    int bytes;
};

std::string Datagram(const PieceSpec &p) {
    UpdateFrameHead head = {};
    head.nMagic = UPDATE_FRAME_MAGIC;
    head.nLength = p.bytes;
    head.nExtLen = UPDATE_FRAG_EXT_LEN;
    head.nSeq = p.seq;
    const uint16_t count = static_cast<uint16_t>((p.total + UPDATE_UDP_FRAG_DATA - 1) / UPDATE_UDP_FRAG_DATA);
    UpdateFragExt ext = {1, p.total, count, p.index};
    // Appended in place: g++ 12 for mipsel warns falsely about
    // overlapping copies in a chain of string additions.
    std::string datagram(reinterpret_cast<const char *>(&head), sizeof(head));
    datagram.append(reinterpret_cast<const char *>(&ext), sizeof(ext));
    datagram.append(static_cast<size_t>(p.bytes), 'x');
    return datagram;
}

// Every piece of a message of total bytes, in order.
std::vector<PieceSpec> Whole(uint32_t total) {
    std::vector<PieceSpec> pieces;
    for (uint32_t at = 0; at < total; at += UPDATE_UDP_FRAG_DATA) {
        const uint32_t left = total - at;
        const int bytes = static_cast<int>(left < UPDATE_UDP_FRAG_DATA ? left : UPDATE_UDP_FRAG_DATA);
        pieces.push_back({static_cast<uint16_t>(1 + pieces.size()), total, static_cast<uint16_t>(pieces.size()), bytes});
    }
    return pieces;
}

class UdpFragTest : public ::testing::Test {
protected:
    ~UdpFragTest() override { transport::Frag_ReleaseAll(&cfg_); }

    // Offers the pieces in order from one sender; returns each result.
    // A completed message is checked and released.
    std::vector<FragResult> Offer(const std::vector<PieceSpec> &pieces) {
        std::vector<FragResult> results;
        for (const PieceSpec &p : pieces) {
            const std::string dgram = Datagram(p);
            UpdateFrameHead head;
            std::memcpy(&head, dgram.data(), sizeof(head));
            UpdateConn *whole = nullptr;
            results.push_back(transport::Frag_Offer(&cfg_, 0x0100007F, 4000, head, dgram.data(),
                                                    static_cast<int>(dgram.size()), 0, &whole));
            if (whole) {
                EXPECT_EQ(whole->nPayloadRecv, whole->nPayloadTotal);
                EXPECT_EQ(whole->pPayload[whole->nPayloadTotal], '\0');
                transport::Frag_Release(whole);
            }
        }
        return results;
    }

    UpdateServerCfg cfg_{};
};

TEST_F(UdpFragTest, TotalsAndPiecesAreHeldToTheirBounds) {
    constexpr uint32_t kCap = UPDATE_UDP_FRAG_MAX_TOTAL;
    constexpr int kData = UPDATE_UDP_FRAG_DATA;
    using R = FragResult;
    struct Case {
        const char *name;
        std::vector<PieceSpec> pieces;
        std::vector<FragResult> results;
        int slotsAfter;
    };
    const Case cases[] = {
        {"total at the cap is taken", {{1, kCap, 0, kData}}, {R::kConsumed}, 1},
        {"total past the cap takes no slot", {{1, kCap + 1, 0, kData}}, {R::kConsumed}, 0},
        {"a message at the cap completes", Whole(kCap),
         [] {
             std::vector<FragResult> r(Whole(kCap).size() - 1, R::kConsumed);
             r.push_back(R::kComplete);
             return r;
         }(),
         0},
        // The second piece runs 8 bytes past the total: the slot goes, and
        // the piece that would have completed it begins nothing.
        {"overrun drops the slot", {{1, 10, 0, 2}, {2, 10, 1, 16}}, {R::kConsumed, R::kConsumed}, 0},
        {"no completion after an overrun",
         {{1, 10, 0, 2}, {2, 10, 1, 16}, {2, 10, 1, 8}},
         {R::kConsumed, R::kConsumed, R::kConsumed},
         0},
        {"a first piece longer than its total", {{1, 10, 0, 12}}, {R::kConsumed}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transport::Frag_ReleaseAll(&cfg_);
        EXPECT_EQ(Offer(c.pieces), c.results);
        EXPECT_EQ(cfg_.nFragSlotNum, c.slotsAfter);
        int used = 0;
        for (const UpdateConn *s : cfg_.pFragSlot) used += s != nullptr;
        EXPECT_EQ(used, c.slotsAfter);
    }
}

}  // namespace
