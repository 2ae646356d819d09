// Network settings by request: temporary through the device's tools,
// permanent through the local core service.
#pragma once

#include <atomic>

inline constexpr int UPDATE_NET_COMMAND_SIZE = 128;
inline constexpr int UPDATE_NET_COMMAND_MAX = 3;

// The command lines that apply new settings to an interface. Values that
// are missing or not IPv4 texts produce no command; an interface name that
// could change a command line produces none at all.
struct UpdateNetPlan {
    char commands[UPDATE_NET_COMMAND_MAX][UPDATE_NET_COMMAND_SIZE];
    int count;
};

// currentGateway is the interface's default gateway now ("" for none), or
// null when it could not be read.
void update_net_Plan(const char *ifname, const char *ip, const char *mask, const char *gateway,
                     const char *currentGateway, UpdateNetPlan *plan);

// Applies ip and mask (both or neither) and the default gateway to the
// running interface. Always 0; the tools' results are not reported.
int setNetWorkCfg(const char *ifname, const char *ip, const char *mask, const char *gateway);

// 1 while the wired address is one that a NetConfig set until the next
// restart, 0 after a permanent one (or none).
extern std::atomic<int> g_temporaryAddress;
