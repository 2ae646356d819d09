// Network interface queries: address, netmask, MAC address and default
// gateway of a named interface, answered by the kernel, and the test
// whether a text is an IP address.
//
// Every value comes back as a text in a block of
// COMMON_NETINFO_TEXT_SIZE bytes. The caller passes a pointer that is
// null (a block is then taken with Common_Malloc and the caller frees it
// with Common_Free) or that points to a block of at least that size,
// which is reused. The last byte of the block is always zero.
#pragma once

inline constexpr int COMMON_NETINFO_TEXT_SIZE = 65;

// Opens an IPv4 datagram socket on which the interface's flags could be
// read, prints the flags to standard output and returns the socket (the
// caller closes it); -1 when no socket could be opened, -2 when the
// flags could not be read (the socket is then closed). The interface
// need not be up. The last three arguments are not used.
int Common_GetNetLinkStatus(const char *ifname, int reserved1, int reserved2, void *reserved3);

// Interface values by the interface control requests on sock: dotted
// IPv4 address, dotted netmask, lowercase "xx:xx:xx:xx:xx:xx" MAC.
// 0, or -1 on failure (the block is then left as it was).
int Common_GetNetIP(int sock, const char *ifname, char **text);
int Common_GetNetMask(int sock, const char *ifname, char **text);
int Common_GetNetMAC(int sock, const char *ifname, char **text);

// The gateway of the interface's default route in the main IPv4 routing
// table, asked over a routing netlink socket. An interface without a
// default route gives 0 and, in a new block, an empty text (a reused
// block keeps what it held). -1 when the kernel could not be asked.
int Common_GetGateway(const char *ifname, char **text);

// The values whose pointers are given (any may be null), in the order
// address, MAC, netmask, then gateway. 0 all requested values were read;
// 1 the interface could not be queried (only the gateway was tried);
// -1 no name; -2 address, -3 MAC, -4 netmask, -5 gateway failed. Blocks
// filled before a failure stay with the caller.
int Common_GetLocalNetInfo(const char *ifname, int reserved, char **ip, char **mask,
                           char **gateway, char **mac);

// 1 when text is an IPv4 address in dotted-decimal form (ipv6 == 0) or an
// IPv6 address in its standard textual form (ipv6 != 0), else 0 (also
// for null or empty text).
int Common_IpAddr_IsValid(const char *text, int ipv6);
