// Addresses for a LAN of cameras: one each, counted up from a first
// address within its subnet, past the addresses already taken.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace tidectl {

// The most cameras one assign-ips gives addresses to.
inline constexpr size_t kMaxAssignCameras = 1024;

// count addresses from first on (first included), in the subnet of
// first and netmask, leaving out the subnet's own and broadcast
// addresses and those in taken. False with *error when the subnet runs
// out first, or the netmask is not one.
bool PlanAddresses(in_addr first, in_addr netmask, size_t count, const std::vector<in_addr> &taken,
                   std::vector<in_addr> *out, std::string *error);

// Every IPv4 address of this PC's interfaces.
std::vector<in_addr> LocalAddresses();

}  // namespace tidectl
