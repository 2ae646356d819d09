/*
 * Lists the PC's IPv4 interfaces that are up, using getifaddrs, keeping one entry per interface
 * name with its index, address and netmask. InterfaceFor maps an address to the first listed
 * interface whose subnet holds it.
 */
#include "tidectl/cameras/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

namespace tidectl {

bool BroadcastInterfaces(const std::string &only, std::vector<Interface> *out, std::string *error) {
    out->clear();
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        *error = "cannot list the network interfaces";
        return false;
    }
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // getifaddrs gives one entry per address and family, and an entry's address may be null,
        // so only IPv4 entries are kept.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!only.empty() && only != i->ifa_name) continue;
        // Loopback and non-broadcast interfaces are skipped only when none is named; a named one
        // is kept whatever these flags say, while it must still be up.
        if (only.empty() && ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_BROADCAST))) continue;
        if (!(i->ifa_flags & IFF_UP)) continue;
        // One entry per interface: a second address changes nothing for
        // a broadcast that leaves through it.
        if (std::any_of(out->begin(), out->end(), [&](const Interface &x) { return x.name == i->ifa_name; })) continue;
        Interface one;
        one.name = i->ifa_name;
        one.index = static_cast<int>(if_nametoindex(i->ifa_name));
        one.address = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
        if (i->ifa_netmask) one.netmask = reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr;
        out->push_back(one);
    }
    freeifaddrs(list);
    if (out->empty()) {
        *error = only.empty() ? "no network interface with an IPv4 address is up"
                              : "interface " + only + " is not up or has no IPv4 address";
        return false;
    }
    return true;
}

const Interface *InterfaceFor(const std::vector<Interface> &all, in_addr addr) {
    for (const Interface &i : all)
        if ((i.address.s_addr & i.netmask.s_addr) == (addr.s_addr & i.netmask.s_addr)) return &i;
    return nullptr;
}

}  // namespace tidectl
