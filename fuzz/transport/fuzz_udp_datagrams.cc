// Datagrams as the UDP server hands them on, from several senders: framed
// (whole, or pieces of a split request that must be put together, or
// dropped, without ever storing past the announced total) and HTTP. The
// input is a sequence of records: one byte naming the sender, two bytes
// of length (little-endian), then the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json/json.h"
#include "transport/limits.h"
#include "transport/server.h"

namespace {

// Answers nothing, so that nothing is sent; checks how it is called.
int Handler(const char *ifname, UpdateConn *conn, CommonJson *, CommonJson **reply,
            void *) {
    if (!ifname || !conn || !conn->pServer || !reply || *reply) std::abort();
    return 0;
}

void CheckSlots(const UpdateServerCfg &cfg) {
    int used = 0;
    for (const UpdateConn *s : cfg.pFragSlot) {
        if (!s) continue;
        ++used;
        if (s->nPayloadRecv < 0 || s->nPayloadRecv > s->nPayloadTotal ||
            s->nPayloadTotal > UPDATE_UDP_FRAG_MAX_TOTAL)
            std::abort();
    }
    if (used != cfg.nFragSlotNum) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static UpdateServerCfg cfg{};
    cfg.pfnRequest = Handler;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint32_t sender = data[at];
        size_t length = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
        at += 3;
        if (length > size - at) length = size - at;
        if (length > UPDATE_UDP_RECV_SIZE) length = UPDATE_UDP_RECV_SIZE;
        const auto *dgram = reinterpret_cast<const char *>(data + at);
        at += length;
        const int len = static_cast<int>(length);
        if (len >= 4 && UpdateFrame_HasMagic(dgram))
            deal_udp_data(-1, "eth0", &cfg, sender, 10008, dgram, len);
        else if (len >= 4)
            deal_udp_http_data(-1, "eth0", &cfg, sender, 10008, dgram, len);
        CheckSlots(cfg);
    }
    // Slots carry over between datagrams, not between inputs.
    Update_Server_Stop(&cfg, 0);
    return 0;
}
