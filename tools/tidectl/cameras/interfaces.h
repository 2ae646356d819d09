// The PC's IPv4 interfaces that can broadcast: where discovery and the
// broadcast requests go out.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace tidectl {

struct Interface {
    std::string name;
    int index = 0;
    in_addr address{};
    in_addr netmask{};
};

// Every interface that is up, not loopback, with an IPv4 address and
// broadcast; only the one named when only is not empty. False with *error
// when there is none (or the one named has no IPv4 address).
bool BroadcastInterfaces(const std::string &only, std::vector<Interface> *out, std::string *error);

// The interface whose subnet holds addr, or null.
const Interface *InterfaceFor(const std::vector<Interface> &all, in_addr addr);

}  // namespace tidectl
