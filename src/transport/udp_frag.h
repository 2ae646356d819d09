// Reassembly of framed requests that a peer split over several datagrams
// in the layout Update_udp_SendPkt sends. Used by the UDP thread only.
#pragma once

#include <cstdint>

#include "transport/frame.h"

struct UpdateServerCfg;
struct UpdateConn;

namespace transport {

enum class FragResult {
    kNotFragment,  // an ordinary datagram: handle it as one
    kConsumed,     // stored, or dropped as a bad or unwanted piece
    kComplete,     // the last piece: the whole payload is in *whole
};

// Drops slots whose last piece is older than UPDATE_UDP_FRAG_IDLE_SEC.
void Frag_Expire(UpdateServerCfg *cfg, int64_t nowSec);

// Offers one framed datagram (header already checked for the magic).
// On kComplete, *whole receives the finished slot, detached from cfg;
// its pPayload holds nPayloadTotal bytes and a terminating zero, and the
// caller releases it with Frag_Release.
FragResult Frag_Offer(UpdateServerCfg *cfg, uint32_t peerAddr, uint16_t peerPort,
                      const UpdateFrameHead &head, const char *data, int length, int64_t nowSec,
                      UpdateConn **whole);

void Frag_Release(UpdateConn *slot);
void Frag_ReleaseAll(UpdateServerCfg *cfg);

}  // namespace transport
