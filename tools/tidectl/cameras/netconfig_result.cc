/*
 * Compares each network setting that was asked for with the one the camera reports, and words
 * every mismatch.
 */
#include "tidectl/cameras/netconfig_result.h"

#include "tidectl/cameras/wire.h"

namespace tidectl {

namespace {

// Compared as addresses, not as texts.
bool SameAddress(const std::string &a, const std::string &b) {
    in_addr x{}, y{};
    return ParseIpv4(a, &x) && ParseIpv4(b, &y) && x.s_addr == y.s_addr;
}

}  // namespace

std::string NetconfigDifference(const NetSettings &asked, CommonJson *data) {
    struct Field {
        const char *what;
        const char *key;
        const std::optional<std::string> &value;
    } fields[] = {{"address", "Ipv4", asked.ip}, {"netmask", "Netmask", asked.netmask}, {"gateway", "Gateway", asked.gateway}};
    std::string out;
    for (const Field &f : fields) {
        if (!f.value) continue;
        const std::string now = TextAt(data, f.key).value_or("");
        // Both texts must parse as addresses to match, so an empty or unparsable reported value
        // always counts as a difference; empty is shown as "none".
        if (SameAddress(now, *f.value)) continue;
        if (!out.empty()) out += "; ";
        out += std::string(f.what) + " " + (now.empty() ? "none" : now) + ", not " + *f.value;
    }
    return out;
}

}  // namespace tidectl
