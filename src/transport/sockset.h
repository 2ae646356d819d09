// The listening sockets of a server: one per local interface that has an
// IPv4 address, each bound to its interface and to the wildcard address,
// so that several share the server's port and an address that changes on
// the same interface needs no new socket.
#pragma once

#include <cstdint>

struct CommonDLinkList;

inline constexpr int UPDATE_SOCK_STREAM = 0;
inline constexpr int UPDATE_SOCK_DGRAM = 1;
inline constexpr int UPDATE_SOCK_NAME_LEN = 32;

// One element of a server's socket list, made with the C allocator.
struct UpdateSockItem {
    int32_t nSockFd;  // -1 while the interface's socket could not be opened
    char szIPv4[UPDATE_SOCK_NAME_LEN];     // first address seen on the interface
    char szDevName[UPDATE_SOCK_NAME_LEN];  // "eth0", handed to request handlers
};

// The list's destroy function: closes the socket and releases the item.
void UpdateSockItem_Destroy(void *item);

// Opens one non-blocking socket of kind (UPDATE_SOCK_STREAM listens,
// UPDATE_SOCK_DGRAM may broadcast) on port, bound to the interface.
// ipv4 is not used. Returns the socket, or -1.
int UpdateOpenSocket(int kind, int port, const char *ifname, const char *ipv4);

// Appends an item to list for each interface that has an IPv4 address;
// one whose socket could not be opened is listed with nSockFd -1 (its
// wait ignores it). Returns 0, -1 for a null list.
int MultiAddrCreateAndListen(CommonDLinkList *list, int kind, int port);

// 1 when the list no longer matches the interfaces that have IPv4
// addresses (by name and number), 0 when it does.
int MultiAddrCheck(CommonDLinkList *list);

// Tries again to open the socket of each listed interface that has none.
// Returns how many were opened.
int MultiAddrRetryFailed(CommonDLinkList *list, int kind, int port);

// Waits up to UPDATE_SOCKSET_WAIT_MS for a socket of the list to become
// readable. Returns the number of ready sockets (0 on time-out, negative
// on error); when positive, one ready socket goes to
// *sock and its interface name (UPDATE_SOCK_NAME_LEN bytes) to devName.
// The first ready one in list order is taken, starting after the socket
// reported last, so that a busy interface cannot starve the others.
int MultiAddrSelect(CommonDLinkList *list, int *sock, char *devName);

// Run before each wait: about once a second compares the list with the
// interfaces and rebuilds it when they changed; when they did not, only
// the interfaces without a socket are retried. Returns 1 when it rebuilt
// the list, else 0. who names the server thread in the log.
int MultiAddrKeepCurrent(CommonDLinkList *list, int64_t *lastCheckMs, int kind, int port,
                         const char *who);
