#include "transport/sockset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/dlist.h"
#include "common/log.h"
#include "transport/limits.h"

namespace {

// An address label ("eth0:1") names the interface before the colon; the
// socket serves the whole interface.
void DeviceName(const char *ifaName, char *out) {
    std::snprintf(out, UPDATE_SOCK_NAME_LEN, "%s", ifaName);
    if (char *colon = std::strchr(out, ':')) *colon = 0;
}

bool IsIpv4(const ifaddrs *ifa) { return ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET; }

int CompareDevName(const void *item, const void *name) {
    return std::strcmp(static_cast<const UpdateSockItem *>(item)->szDevName,
                       static_cast<const char *>(name));
}

// Interfaces that have at least one IPv4 address, each once, in the order
// the kernel lists them. Returns how many were stored in names.
int Ipv4Devices(const ifaddrs *all, char (*names)[UPDATE_SOCK_NAME_LEN], int max) {
    int count = 0;
    for (const ifaddrs *ifa = all; ifa; ifa = ifa->ifa_next) {
        if (!IsIpv4(ifa) || !ifa->ifa_name) continue;
        char dev[UPDATE_SOCK_NAME_LEN];
        DeviceName(ifa->ifa_name, dev);
        bool seen = false;
        for (int i = 0; i < count && !seen; ++i) seen = std::strcmp(names[i], dev) == 0;
        if (!seen && count < max) std::memcpy(names[count++], dev, sizeof(dev));
    }
    return count;
}

void Fail(int fd) {
    std::perror("error");  // "error: <reason>"
    if (fd >= 0) close(fd);
}

}  // namespace

void UpdateSockItem_Destroy(void *element) {
    auto *item = static_cast<UpdateSockItem *>(element);
    if (!item) return;
    if (item->nSockFd > 0) close(item->nSockFd);
    std::free(item);
}

int UpdateOpenSocket(int kind, int port, const char *ifname, const char *) {
    int type = kind == UPDATE_SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Fail(-1);
        return -1;
    }
    // Address reuse for both kinds: a listening socket could otherwise not
    // be made again while connections of an earlier one linger in
    // TIME_WAIT, and the interface would go unserved for a minute. (It
    // never lets a second listener take the port.)
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0 ||
        (kind != UPDATE_SOCK_STREAM &&
         setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0)) {
        Fail(fd);
        return -1;
    }
    // Several sockets share the port, each on its own interface. Without
    // the binding (no permission, no such interface) the bind below still
    // decides whether the socket can serve.
    char dev[UPDATE_SOCK_NAME_LEN] = {};
    if (ifname) std::snprintf(dev, sizeof(dev), "%s", ifname);
    setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof(dev));
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
        (kind == UPDATE_SOCK_STREAM && listen(fd, UPDATE_TCP_BACKLOG) < 0)) {
        Fail(fd);
        return -1;
    }
    return fd;
}

// One socket per interface, not per address: a socket bound to the
// interface and the wildcard address already receives for every address
// of that interface, and a second one would either fail to bind (stream)
// or answer every broadcast twice (datagram).
int MultiAddrCreateAndListen(CommonDLinkList *list, int kind, int port) {
    if (!list) return -1;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) < 0) return 0;
    for (const ifaddrs *ifa = all; ifa; ifa = ifa->ifa_next) {
        if (!IsIpv4(ifa) || !ifa->ifa_name) continue;
        char dev[UPDATE_SOCK_NAME_LEN];
        DeviceName(ifa->ifa_name, dev);
        if (Common_DList_Search(list, dev, CompareDevName)) continue;
        if (Common_DList_GetCount(list) >= UPDATE_SOCKSET_MAX) break;
        auto *item = static_cast<UpdateSockItem *>(std::calloc(1, sizeof(UpdateSockItem)));
        if (!item) continue;
        sockaddr_in in;
        std::memcpy(&in, ifa->ifa_addr, sizeof(in));
        inet_ntop(AF_INET, &in.sin_addr, item->szIPv4, sizeof(item->szIPv4));
        std::memcpy(item->szDevName, dev, sizeof(dev));
        item->nSockFd = UpdateOpenSocket(kind, port, dev, item->szIPv4);
        LOG_DEBUG("%s sockfd=%d,type=%d,port=%d,IPV4 Address %s\n", item->szDevName,
                  item->nSockFd, kind, port, item->szIPv4);
        // An interface whose socket failed stays listed without one, so
        // that it is retried alone rather than counted as a change.
        if (item->nSockFd < 0) item->nSockFd = -1;
        if (Common_DList_InsertTail(list, item, sizeof(*item)) != 0) UpdateSockItem_Destroy(item);
    }
    freeifaddrs(all);
    return 0;
}

int MultiAddrCheck(CommonDLinkList *list) {
    ifaddrs *all = nullptr;
    if (!list || getifaddrs(&all) < 0) return 0;
    char names[UPDATE_SOCKSET_MAX][UPDATE_SOCK_NAME_LEN];
    int count = Ipv4Devices(all, names, UPDATE_SOCKSET_MAX);
    freeifaddrs(all);
    for (int i = 0; i < count; ++i)
        if (!Common_DList_Search(list, names[i], CompareDevName)) return 1;
    return count != Common_DList_GetCount(list) ? 1 : 0;
}

// The scan for a ready socket starts after the one reported last, so that
// a flood on one interface cannot starve the others. Each list is waited
// on by one thread only, so the cursor is the thread's.
int MultiAddrSelect(CommonDLinkList *list, int *sock, char *devName) {
    static thread_local int nextStart = 0;
    pollfd fds[UPDATE_SOCKSET_MAX];
    UpdateSockItem *items[UPDATE_SOCKSET_MAX];
    int count = 0;
    int total = list ? Common_DList_GetCount(list) : 0;
    for (int i = 0; i < total && count < UPDATE_SOCKSET_MAX; ++i) {
        auto *item = static_cast<UpdateSockItem *>(Common_DList_GetNode(list, i));
        if (!item) continue;
        items[count] = item;
        fds[count].fd = item->nSockFd;
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        ++count;
    }
    int ready = poll(fds, static_cast<nfds_t>(count), UPDATE_SOCKSET_WAIT_MS);
    if (ready <= 0) return ready;
    for (int n = 0; n < count; ++n) {
        int i = (nextStart + n) % count;
        if (!fds[i].revents) continue;
        if (sock) *sock = fds[i].fd;
        if (devName) std::memcpy(devName, items[i]->szDevName, UPDATE_SOCK_NAME_LEN);
        nextStart = i + 1;
        break;
    }
    return ready;
}

int MultiAddrRetryFailed(CommonDLinkList *list, int kind, int port) {
    int opened = 0;
    int total = list ? Common_DList_GetCount(list) : 0;
    for (int i = 0; i < total; ++i) {
        auto *item = static_cast<UpdateSockItem *>(Common_DList_GetNode(list, i));
        if (!item || item->nSockFd >= 0) continue;
        int fd = UpdateOpenSocket(kind, port, item->szDevName, item->szIPv4);
        if (fd < 0) continue;
        item->nSockFd = fd;
        LOG_DEBUG("%s sockfd=%d,type=%d,port=%d opened on retry\n", item->szDevName, fd, kind, port);
        ++opened;
    }
    return opened;
}

int MultiAddrKeepCurrent(CommonDLinkList *list, int64_t *lastCheckMs, int kind, int port,
                         const char *who) {
    int64_t now = Common_GetSystemCount64();
    if (now - *lastCheckMs <= UPDATE_SOCKSET_CHECK_MS) return 0;
    *lastCheckMs = now;
    if (MultiAddrCheck(list) != 1) {
        // The working sockets, with the connections and datagrams queued
        // on them, are left alone.
        MultiAddrRetryFailed(list, kind, port);
        return 0;
    }
    Common_Log_Out(Common_Log_GetDefaultHandle(), COMMON_LOG_DEBUG, __LINE__, who, "[DEBUG]",
                   "network dev changed \n");
    Common_DList_DeleteAll(list);
    MultiAddrCreateAndListen(list, kind, port);
    return 1;
}
