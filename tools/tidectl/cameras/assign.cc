/*
 * Plans camera addresses and lists the PC's own IPv4 addresses. PlanAddresses checks the netmask
 * first. It then counts up from the first address towards the broadcast address, skipping the
 * network address and every taken address, until count are collected. LocalAddresses reads the
 * interface list from getifaddrs.
 */
#include "tidectl/cameras/assign.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>

#include "tidectl/cameras/wire.h"

namespace tidectl {

bool PlanAddresses(in_addr first, in_addr netmask, size_t count, const std::vector<in_addr> &taken,
                   std::vector<in_addr> *out, std::string *error) {
    out->clear();
    const uint32_t mask = ntohl(netmask.s_addr);
    // A netmask is ones then zeros, and leaves room for hosts.
    if (mask == 0xffffffffu || mask == 0xfffffffeu || (~mask & (~mask + 1)) != 0) {
        *error = AddressText(netmask) + " is not a netmask for a subnet of cameras";
        return false;
    }
    const uint32_t start = ntohl(first.s_addr);
    const uint32_t network = start & mask;
    const uint32_t broadcast = network | ~mask;
    auto isTaken = [&](uint32_t a) {
        return std::any_of(taken.begin(), taken.end(), [a](in_addr t) { return ntohl(t.s_addr) == a; });
    };
    for (uint64_t a = start; out->size() < count && a < broadcast; ++a) {
        if (a == network || isTaken(static_cast<uint32_t>(a))) continue;
        out->push_back(in_addr{htonl(static_cast<uint32_t>(a))});
    }
    if (out->size() < count) {
        in_addr last{htonl(broadcast)};
        *error = "the subnet holds only " + std::to_string(out->size()) + " free addresses from " + AddressText(first) +
                 " to " + AddressText(last) + " (broadcast) for " + std::to_string(count) + " cameras";
        return false;
    }
    return true;
}

std::vector<in_addr> LocalAddresses() {
    std::vector<in_addr> out;
    ifaddrs *list = nullptr;
    // On failure an empty list is returned.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            out.push_back(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr);
    freeifaddrs(list);
    return out;
}

}  // namespace tidectl
