// What a camera reports after a network change, against what was asked:
// a camera answers NetConfig with code 0 whether or not its wired
// interface took the settings (a permanent change is its core service's
// to make, and one that reached its wireless interface changes nothing),
// so the settings it reports are the only word on the outcome.
#pragma once

#include <optional>
#include <string>

#include "tidectl/json_doc.h"

namespace tidectl {

struct NetSettings {
    std::optional<std::string> ip;
    std::optional<std::string> netmask;
    std::optional<std::string> gateway;
};

// Empty when the reply's "Ipv4", "Netmask" and "Gateway" under data hold
// every value asked for; else what differs, as "address 192.0.2.10, not
// 192.0.2.101" (several joined by "; ").
std::string NetconfigDifference(const NetSettings &asked, CommonJson *data);

}  // namespace tidectl
