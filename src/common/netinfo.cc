/*
 * Answers interface queries through the kernel: ioctl requests on an IPv4 datagram socket give the
 * flags, address, netmask and MAC, and a routing netlink dump gives the default gateway. Every
 * text result goes through TakeBlock and CopyText. TakeBlock reuses the caller's block or
 * allocates one, and in either case keeps its last byte zero; CopyText never writes past it.
 * Results are built in a local buffer first, so a failed query leaves the caller's block
 * unchanged. Common_GetLocalNetInfo opens the socket with Common_GetNetLinkStatus, runs the
 * per-value queries in a fixed order and then asks for the gateway.
 */
#include "common/netinfo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/memory.h"
#include "common/scoped_fd.h"

namespace {

// One routing dump datagram is at most a page or 8 KiB, whichever is
// smaller; a larger buffer would only waste a camera's memory.
constexpr int kNetlinkBufSize = 8192;
// The kernel answers a route dump at once; this only guards against a
// kernel that never does.
constexpr int kNetlinkTimeoutSec = 2;


// Names of 16 bytes or more cannot name an interface; they are treated
// like a missing one rather than cut to a name that might exist.
bool FillIfreq(ifreq *req, const char *ifname) {
    // Zeroing first terminates ifr_name for any name that fits; on false the struct is still fully
    // defined.
    std::memset(req, 0, sizeof(*req));
    if (!ifname) return false;
    size_t len = strnlen(ifname, IFNAMSIZ);
    // "eth0" (4 bytes) is copied; a 16-byte name fails instead of being cut.
    if (len >= IFNAMSIZ) return false;
    std::memcpy(req->ifr_name, ifname, len);
    return true;
}

// The caller's block, or a new one; its last byte is always zero.
char *TakeBlock(char **text, bool *made, const char *func, int line) {
    *made = false;
    // made tells the caller whether a failure must free the block; a reused block is never freed
    // here.
    char *block = *text;
    if (!block) {
        block = static_cast<char *>(Common_Malloc(COMMON_NETINFO_TEXT_SIZE, nullptr, func, line));
        if (!block) return nullptr;
        block[0] = 0;
        *made = true;
    }
    // Also applied to a reused block, so its end is terminated even if the caller's text was not.
    block[COMMON_NETINFO_TEXT_SIZE - 1] = 0;
    return block;
}

// Copies a value into a block from TakeBlock, leaving its last byte alone.
void CopyText(char *block, const char *value) {
    // At most 64 bytes are copied, so the terminator lands at index 64 at the latest.
    size_t len = strnlen(value, COMMON_NETINFO_TEXT_SIZE - 1);
    std::memcpy(block, value, len);
    block[len] = 0;
}

// The address is copied out rather than cast so the ifreq union is not read through a misaligned
// or differently typed pointer.
bool Ipv4Text(const sockaddr *addr, char *out) {
    if (addr->sa_family != AF_INET) return false;
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof(in));
    // The size passed is one short of the buffer, keeping the last byte zero; a dotted IPv4 text
    // needs at most 16 bytes.
    return inet_ntop(AF_INET, &in.sin_addr, out, COMMON_NETINFO_TEXT_SIZE - 1) != nullptr;
}

// One interface control request that yields an IPv4 address text.
int GetIfAddrText(int sock, const char *ifname, char **text, unsigned long request,
                  const char *failMsg, const char *func, int line) {
    if (!text) return -1;
    ifreq req;
    if (!FillIfreq(&req, ifname) || ioctl(sock, request, &req) < 0) {
        std::puts(failMsg);
        return -1;
    }
    char value[COMMON_NETINFO_TEXT_SIZE] = {};
    // The kernel returns the netmask in ifr_netmask and the address in ifr_addr.
    const sockaddr *addr = request == SIOCGIFNETMASK ? &req.ifr_netmask : &req.ifr_addr;
    if (!Ipv4Text(addr, value)) {
        std::puts(failMsg);
        return -1;
    }
    bool made = false;
    // The block is taken only after both the ioctl and the conversion succeeded, so no path after
    // this can fail and leave a new block to free.
    char *block = TakeBlock(text, &made, func, line);
    if (!block) return -1;
    CopyText(block, value);
    *text = block;
    return 0;
}

// ifindex stays 0 when the name is invalid or unknown; since ScanRoute rejects an outgoing
// interface of 0, nothing is then found.
struct RouteDump {
    unsigned ifindex;
    char gateway[COMMON_NETINFO_TEXT_SIZE];
    bool found;
};

// Looks at one route message: a default route of the main IPv4 table
// leaving through the interface gives the gateway; a later one wins.
void ScanRoute(nlmsghdr *nh, RouteDump *dump) {
    // Messages too short to hold an rtmsg are skipped instead of read past their end.
    if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    auto *rt = static_cast<rtmsg *>(NLMSG_DATA(nh));
    if (rt->rtm_family != AF_INET) return;
    // rtm_table holds only 8 bits; an RTA_TABLE attribute, when present, overrides it with the
    // full table id.
    unsigned table = rt->rtm_table;
    in_addr_t dst = 0;
    in_addr_t gw = 0;
    bool hasGw = false;
    unsigned oif = 0;
    int len = static_cast<int>(RTM_PAYLOAD(nh));
    for (auto *rta = RTM_RTA(rt); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
        const void *data = RTA_DATA(rta);
        size_t size = RTA_PAYLOAD(rta);
        switch (rta->rta_type) {
        case RTA_DST:
            if (size >= sizeof(dst)) std::memcpy(&dst, data, sizeof(dst));
            break;
        case RTA_GATEWAY:
            if (size >= sizeof(gw)) {
                std::memcpy(&gw, data, sizeof(gw));
                hasGw = true;
            }
            break;
        case RTA_OIF:
            if (size >= sizeof(oif)) std::memcpy(&oif, data, sizeof(oif));
            break;
        case RTA_TABLE:
            if (size >= sizeof(table)) std::memcpy(&table, data, sizeof(table));
            break;
        default:
            break;
        }
    }
    // A missing RTA_DST leaves dst at 0, which is how the kernel sends a default route.
    if (table != RT_TABLE_MAIN || dst != 0 || oif == 0 || oif != dump->ifindex) return;
    // A matching default route without a gateway still counts as found, with an empty text.
    dump->gateway[0] = 0;
    if (hasGw) {
        in_addr addr;
        addr.s_addr = gw;
        inet_ntop(AF_INET, &addr, dump->gateway, sizeof(dump->gateway) - 1);
    }
    dump->found = true;
}

// Dumps the IPv4 routes and scans them datagram by datagram, so the
// size of the routing table is not limited by the buffer. Only the
// kernel's answers to this request are read.
bool DumpRoutes(int fd, char *buf, RouteDump *dump) {
    struct {
        nlmsghdr nh;
        rtmsg rt;
    } req;
    std::memset(&req, 0, sizeof(req));
    // The sequence number lets the loop below skip answers that are not to this request.
    const unsigned seq = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr));
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.nh.nlmsg_type = RTM_GETROUTE;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = seq;
    req.nh.nlmsg_pid = static_cast<unsigned>(getpid());
    req.rt.rtm_family = AF_INET;
    sockaddr_nl kernel;
    std::memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof(kernel)) < 0) {
        std::perror("SOCK READ");
        return false;
    }
    for (;;) {
        sockaddr_nl from;
        socklen_t fromLen = sizeof(from);
        // With MSG_TRUNC the call returns the datagram's full length, so a result above the buffer
        // size reveals truncation.
        ssize_t n = recvfrom(fd, buf, kNetlinkBufSize, MSG_TRUNC, reinterpret_cast<sockaddr *>(&from),
                             &fromLen);
        if (n < 0) {
            // A receive timeout from SO_RCVTIMEO ends up here as an error, which makes the gateway
            // query fail.
            if (errno == EINTR) continue;
            std::perror("SOCK READ");
            return false;
        }
        if (n > kNetlinkBufSize || n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
            errno = EMSGSIZE;
            std::perror("Error in recieved packet");
            return false;
        }
        // A non-zero sender port means the datagram did not come from the kernel.
        if (from.nl_pid != 0) continue;
        // Each message must lie within what was received.
        const size_t got = static_cast<size_t>(n);
        size_t off = 0;
        bool last = false;
        while (off + sizeof(nlmsghdr) <= got) {
            auto *nh = reinterpret_cast<nlmsghdr *>(buf + off);
            // This check keeps the length used to advance and the route scan inside the bytes
            // actually received.
            if (nh->nlmsg_len < sizeof(nlmsghdr) || nh->nlmsg_len > got - off) {
                errno = EBADMSG;
                std::perror("Error in recieved packet");
                return false;
            }
            // The aligned step may overshoot got; the loop condition then ends the datagram.
            off += NLMSG_ALIGN(nh->nlmsg_len);
            if (nh->nlmsg_seq != seq) continue;
            if (nh->nlmsg_type == NLMSG_DONE) return true;
            if (nh->nlmsg_type == NLMSG_ERROR) {
                std::perror("Error in recieved packet");
                return false;
            }
            ScanRoute(nh, dump);
            // A message without NLM_F_MULTI is a complete answer on its own, so no NLMSG_DONE is
            // waited for.
            if (!(nh->nlmsg_flags & NLM_F_MULTI)) last = true;
        }
        if (last) return true;
    }
}

}  // namespace

int Common_GetNetLinkStatus(const char *ifname, int, int, void *) {
    ifreq req;
    bool named = FillIfreq(&req, ifname);
    // The socket is opened before the name is checked, so -1 always means no socket and -2 a name
    // or flags failure.
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::puts("Cannot get control socket");
        return -1;
    }
    if (!named || ioctl(sock, SIOCGIFFLAGS, &req) < 0) {
        std::puts("Cannot get Network Interface Flags!");
        close(sock);
        return -2;
    }
    static constexpr struct {
        short flag;
        const char *text;
    } kFlags[] = {
        {IFF_UP, "UP"},         {IFF_BROADCAST, "BCAST"},    {IFF_MULTICAST, "MCAST"},
        {IFF_LOOPBACK, "LOOP"}, {IFF_POINTOPOINT, "P2P"},
    };
    // Built first and written at once, so that concurrent callers do not
    // interleave their lines.
    char line[256];
    int used = std::snprintf(line, sizeof(line), "<");
    for (const auto &f : kFlags) {
        // snprintf returns the length it wanted, so after truncation used can exceed the buffer;
        // this check stops any further write.
        if ((req.ifr_flags & f.flag) && used < static_cast<int>(sizeof(line)))
            used += std::snprintf(line + used, sizeof(line) - used, "Network %s is %s, ", ifname,
                                  f.text);
    }
    if (used < static_cast<int>(sizeof(line)))
        std::snprintf(line + used, sizeof(line) - used, ">");
    std::puts(line);
    // With UP and BROADCAST set on eth0, the line printed is "<Network eth0 is UP, Network eth0 is
    // BCAST, >".
    return sock;
}

int Common_GetNetIP(int sock, const char *ifname, char **text) {
    LOG_DEBUG("ifname:%s\n", ifname ? ifname : "");
    if (GetIfAddrText(sock, ifname, text, SIOCGIFADDR, "ioctl ip address error!", __func__,
                      __LINE__) != 0)
        return -1;
    LOG_DEBUG("GetIP:%s\n", *text);
    return 0;
}

int Common_GetNetMask(int sock, const char *ifname, char **text) {
    if (GetIfAddrText(sock, ifname, text, SIOCGIFNETMASK, "ioctl net mask error!", __func__,
                      __LINE__) != 0)
        return -1;
    LOG_DEBUG("GetMask:%s\n", *text);
    return 0;
}

int Common_GetNetMAC(int sock, const char *ifname, char **text) {
    if (!text) return -1;
    ifreq req;
    if (!FillIfreq(&req, ifname) || ioctl(sock, SIOCGIFHWADDR, &req) < 0) {
        std::puts("ioctl hwaddr error!");
        return -1;
    }
    bool made = false;
    char *block = TakeBlock(text, &made, __func__, __LINE__);
    if (!block) return -1;
    // The first six bytes of the hardware address are formatted; the size of 64 leaves the block's
    // last byte untouched.
    const auto *mac = reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data);
    std::snprintf(block, COMMON_NETINFO_TEXT_SIZE - 1, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0],
                  mac[1], mac[2], mac[3], mac[4], mac[5]);
    *text = block;
    LOG_DEBUG("GetMAC:%s\n", block);
    return 0;
}

int Common_GetGateway(const char *ifname, char **text) {
    if (!text) return -1;
    bool made = false;
    // The block is taken before the socket so that fail frees only a block made here, never the
    // caller's.
    char *block = TakeBlock(text, &made, __func__, __LINE__);
    if (!block) return -1;
    auto fail = [&] {
        if (made) Common_Free(block, __func__, __LINE__);
        return -1;
    };

    // ScopedFd closes the socket on every return below.
    ScopedFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.Get() < 0) {
        std::puts("Socket Creation: ");
        return fail();
    }
    timeval tv = {kNetlinkTimeoutSec, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    auto *buf = static_cast<char *>(TIDE_MALLOC(kNetlinkBufSize));
    if (!buf) return fail();
    RouteDump dump = {};
    ifreq req;
    if (FillIfreq(&req, ifname)) dump.ifindex = if_nametoindex(req.ifr_name);
    bool ok = DumpRoutes(fd.Get(), buf, &dump);
    // The buffer is freed before the result is checked, on success and failure alike.
    TIDE_FREE(buf);
    if (!ok) return fail();
    // Without a match a new block keeps the empty text from TakeBlock, and a reused block keeps
    // its old text.
    if (dump.found) CopyText(block, dump.gateway);
    *text = block;
    return 0;
}

int Common_GetLocalNetInfo(const char *ifname, int, char **ip, char **mask, char **gateway,
                           char **mac) {
    if (!ifname) {
        LOG_ERROR("ifname is null\n");
        return -1;
    }
    int result = 1;
    int sock = Common_GetNetLinkStatus(ifname, 0, 0, nullptr);
    // Descriptor 0 is a valid socket when standard input is closed.
    if (sock >= 0) {
        // Closes the socket on the early returns as well as after the last query.
        ScopedFd owner(sock);
        if (ip && Common_GetNetIP(sock, ifname, ip) != 0) {
            LOG_ERROR("Common_GetNetIP failed\n");
            return -2;
        }
        if (mac && Common_GetNetMAC(sock, ifname, mac) != 0) {
            LOG_ERROR("Common_GetNetMAC failed\n");
            return -3;
        }
        if (mask && Common_GetNetMask(sock, ifname, mask) != 0) {
            LOG_ERROR("Common_GetNetMask failed\n");
            return -4;
        }
        result = 0;
    }
    if (gateway && Common_GetGateway(ifname, gateway) != 0) {
        LOG_ERROR("Common_GetGateway failed\n");
        return -5;
    }
    return result;
}

int Common_IpAddr_IsValid(const char *text, int ipv6) {
    if (!text || !*text) return 0;
    // Sized for an IPv6 address, which also holds an IPv4 one; only the return value of inet_pton
    // is used.
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, text, addr) == 1 ? 1 : 0;
}
