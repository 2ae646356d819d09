#include "transport/udp_frag.h"

#include <cstring>

#include "common/memory.h"
#include "transport/server.h"

namespace transport {

namespace {

UpdateConn *Find(UpdateServerCfg *cfg, uint32_t addr, uint16_t port) {
    for (UpdateConn *slot : cfg->pFragSlot)
        if (slot && slot->nPeerAddr == addr && slot->nPeerPort == port) return slot;
    return nullptr;
}

void Drop(UpdateServerCfg *cfg, UpdateConn *slot) {
    for (UpdateConn *&s : cfg->pFragSlot) {
        if (s == slot) {
            s = nullptr;
            --cfg->nFragSlotNum;
        }
    }
    Frag_Release(slot);
}

// The piece a datagram carries, when its extension is well formed and
// its data lies within the datagram.
bool ReadPiece(const UpdateFrameHead &head, const char *data, int length, UpdateFragExt *ext) {
    if (head.nExtLen != UPDATE_FRAG_EXT_LEN || length < UPDATE_FRAME_HEAD_LEN + UPDATE_FRAG_EXT_LEN)
        return false;
    std::memcpy(ext, data + UPDATE_FRAME_HEAD_LEN, sizeof(*ext));
    const int room = length - UPDATE_FRAME_HEAD_LEN - UPDATE_FRAG_EXT_LEN;
    return (ext->nFirst & 0xFF) == 1 && head.nLength > 0 && head.nLength <= room;
}

// A free slot, or the one idle longest: a peer that opens slots and never
// finishes them cannot lock out the others.
UpdateConn **FreeSlot(UpdateServerCfg *cfg) {
    UpdateConn **oldest = nullptr;
    for (UpdateConn *&s : cfg->pFragSlot) {
        if (!s) return &s;
        if (!oldest || s->nFragLastSec < (*oldest)->nFragLastSec) oldest = &s;
    }
    Drop(cfg, *oldest);
    return oldest;
}

bool Append(UpdateConn *slot, const UpdateFrameHead &head, const char *data, int64_t nowSec) {
    std::memcpy(slot->pPayload + slot->nPayloadRecv,
                data + UPDATE_FRAME_HEAD_LEN + UPDATE_FRAG_EXT_LEN,
                static_cast<size_t>(head.nLength));
    slot->nPayloadRecv += head.nLength;
    slot->nFragNextSeq = static_cast<uint16_t>(((head.nSeq & UPDATE_FRAME_SEQ_MASK) + 1) &
                                               UPDATE_FRAME_SEQ_MASK);
    ++slot->nFragNextIndex;
    slot->nFragLastSec = nowSec;
    return slot->nPayloadRecv == slot->nPayloadTotal;
}

FragResult Begin(UpdateServerCfg *cfg, uint32_t addr, uint16_t port, const UpdateFrameHead &head,
                 const char *data, int length, int64_t nowSec, UpdateConn **whole) {
    UpdateFragExt ext;
    // The announced total is checked against the cap before the block is
    // made.
    if (!ReadPiece(head, data, length, &ext) || ext.nIndex != 0 || ext.nTotal == 0 ||
        ext.nTotal > static_cast<uint32_t>(UPDATE_UDP_FRAG_MAX_TOTAL) ||
        static_cast<uint32_t>(head.nLength) > ext.nTotal)
        return FragResult::kConsumed;
    auto *slot = static_cast<UpdateConn *>(TIDE_MALLOC(sizeof(UpdateConn)));
    if (!slot) return FragResult::kConsumed;
    std::memset(slot, 0, sizeof(*slot));
    slot->nSockFd = -1;
    slot->pServer = cfg;
    slot->nPeerAddr = addr;
    slot->nPeerPort = port;
    slot->stFrameHead = head;
    slot->nPayloadTotal = static_cast<int32_t>(ext.nTotal);
    slot->pPayload = static_cast<char *>(TIDE_MALLOC(slot->nPayloadTotal + 1));
    if (!slot->pPayload) {
        Frag_Release(slot);
        return FragResult::kConsumed;
    }
    if (Append(slot, head, data, nowSec)) {
        slot->pPayload[slot->nPayloadTotal] = 0;
        *whole = slot;
        return FragResult::kComplete;
    }
    *FreeSlot(cfg) = slot;
    ++cfg->nFragSlotNum;
    return FragResult::kConsumed;
}

}  // namespace

void Frag_Release(UpdateConn *slot) {
    if (!slot) return;
    TIDE_FREE(slot->pPayload);
    TIDE_FREE(slot);
}

void Frag_ReleaseAll(UpdateServerCfg *cfg) {
    for (UpdateConn *&s : cfg->pFragSlot) {
        Frag_Release(s);
        s = nullptr;
    }
    cfg->nFragSlotNum = 0;
}

void Frag_Expire(UpdateServerCfg *cfg, int64_t nowSec) {
    for (UpdateConn *s : cfg->pFragSlot)
        if (s && nowSec - s->nFragLastSec > UPDATE_UDP_FRAG_IDLE_SEC) Drop(cfg, s);
}

// A sender with a slot continues it with the next piece in order (next
// index and next sequence number, same total, data within the total), or
// loses it. An ordinary datagram from that sender is then handled as one;
// a first piece begins anew.
FragResult Frag_Offer(UpdateServerCfg *cfg, uint32_t peerAddr, uint16_t peerPort,
                      const UpdateFrameHead &head, const char *data, int length, int64_t nowSec,
                      UpdateConn **whole) {
    *whole = nullptr;
    if (UpdateConn *slot = Find(cfg, peerAddr, peerPort)) {
        UpdateFragExt ext;
        if (ReadPiece(head, data, length, &ext) &&
            ext.nTotal == static_cast<uint32_t>(slot->nPayloadTotal) &&
            ext.nIndex == slot->nFragNextIndex &&
            (head.nSeq & UPDATE_FRAME_SEQ_MASK) == slot->nFragNextSeq &&
            head.nLength <= slot->nPayloadTotal - slot->nPayloadRecv) {
            if (!Append(slot, head, data, nowSec)) return FragResult::kConsumed;
            for (UpdateConn *&s : cfg->pFragSlot)
                if (s == slot) s = nullptr;
            --cfg->nFragSlotNum;
            slot->pPayload[slot->nPayloadTotal] = 0;
            *whole = slot;
            return FragResult::kComplete;
        }
        Drop(cfg, slot);
    }
    if (head.nExtLen == 0) return FragResult::kNotFragment;
    return Begin(cfg, peerAddr, peerPort, head, data, length, nowSec, whole);
}

}  // namespace transport
