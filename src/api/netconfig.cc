#include "api/netconfig.h"

#include <cstdio>
#include <cstdlib>

#include "api/core_requests.h"
#include "api/device_match.h"
#include "api/json_util.h"
#include "api/resource.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/netinfo.h"
#include "common/shell.h"
#include "json/json.h"

std::atomic<int> g_temporaryAddress{0};

namespace {

void addCommand(UpdateNetPlan *plan, const char *format, const char *a, const char *b = nullptr,
                const char *c = nullptr) __attribute__((format(printf, 2, 0)));

void addCommand(UpdateNetPlan *plan, const char *format, const char *a, const char *b, const char *c) {
    if (plan->count >= UPDATE_NET_COMMAND_MAX) return;
    char *line = plan->commands[plan->count];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(line, UPDATE_NET_COMMAND_SIZE, format, a, b, c);
#pragma GCC diagnostic pop
    if (n > 0 && n < UPDATE_NET_COMMAND_SIZE) ++plan->count;
}

// "/Header/Permanent" is a decimal text (an HTTP header); a framed
// request may carry it as a number.
int permanentFlag(CommonJson *request) {
    int value = 0;
    if (update_json_Int(request, "/Header/Permanent", &value)) return value;
    const char *text = update_json_Text(request, "/Header/Permanent");
    return text ? std::atoi(text) : 0;
}

}  // namespace

void update_net_Plan(const char *ifname, const char *ip, const char *mask, const char *gateway,
                     const char *currentGateway, UpdateNetPlan *plan) {
    if (!plan) return;
    plan->count = 0;
    if (!update_IsInterfaceName(ifname)) return;
    if (update_IsIpv4Text(ip) && update_IsIpv4Text(mask))
        addCommand(plan, "ifconfig %s %s netmask %s", ifname, ip, mask);
    if (!update_IsIpv4Text(gateway)) return;
    if (currentGateway && Common_StriCmp(currentGateway, gateway) == 0) return;
    if (currentGateway) addCommand(plan, "route del default dev %s", ifname);
    addCommand(plan, "route add default gw %s dev %s", gateway, ifname);
}

int setNetWorkCfg(const char *ifname, const char *ip, const char *mask, const char *gateway) {
    // The address first, then the gateway as the address change left it:
    // replacing an interface's only address makes the kernel drop its
    // routes, the default one too, so a gateway read before would still
    // name the old route and the same gateway given again would be lost.
    UpdateNetPlan plan;
    update_net_Plan(ifname, ip, mask, nullptr, nullptr, &plan);
    for (int i = 0; i < plan.count; ++i) Common_System(plan.commands[i]);
    if (!update_IsIpv4Text(gateway)) return 0;
    char *current = nullptr;
    Common_GetGateway(ifname, &current);
    update_net_Plan(ifname, nullptr, nullptr, gateway, current, &plan);
    Common_Free(current, __func__, __LINE__);
    for (int i = 0; i < plan.count; ++i) Common_System(plan.commands[i]);
    return 0;
}

int updateNetConfigProc(const char *ifname, CommonJson *request, CommonJson **reply) {
    LOG_WARN("TupdateNetConfigProc\n");
    const char *requestedMac = update_json_Text(request, "/Data/Mac");
    if (!requestedMac) return -1;
    // Over TCP there is no receiving interface: the request cannot name
    // this camera by the MAC address it arrived on.
    if (!update_IsInterfaceName(ifname)) return -1;
    char *ownMac = nullptr;
    if (Common_GetLocalNetInfo(ifname, 0, nullptr, nullptr, nullptr, &ownMac) != 0) {
        Common_Free(ownMac, __func__, __LINE__);
        return -1;
    }
    LOG_INFO("pszMacTmp=%s,pszMac=%s\n", requestedMac, ownMac);
    const bool forUs = Common_StriCmp(requestedMac, ownMac) == 0;
    Common_Free(ownMac, __func__, __LINE__);
    if (!forUs) return -1;

    const int permanent = permanentFlag(request);
    const char *ip = update_json_Text(request, "/Data/Ipv4");
    const char *mask = update_json_Text(request, "/Data/Netmask");
    const char *gateway = update_json_Text(request, "/Data/Gateway");
    auto show = [](const char *s) { return s ? s : "(null)"; };
    bool temporary = true;
    if (permanent != 0) {
        // A permanent change is offered for the wired interface only.
        temporary = false;
        if (Common_StrCmp(ifname, "eth0") == 0) {
            LOG_INFO("nPermanent=%d,setNetWorkCfg pIpAddress=%s,pNetmask=%s,pGateway=%s\n", permanent, show(ip),
                     show(mask), show(gateway));
            temporary = ModifyNetAttr(ip, mask, gateway) != 0;
        }
    }
    const bool wired = Common_StrCmp(ifname, "eth0") == 0;
    if (temporary) {
        LOG_INFO("setNetWorkCfg[%s] pIpAddress=%s,pNetmask=%s,pGateway=%s\n", ifname, show(ip), show(mask),
                 show(gateway));
        setNetWorkCfg(ifname, ip, mask, gateway);
        if (wired && ip) g_temporaryAddress = 1;
    } else if (wired) {
        g_temporaryAddress = 0;
    }

    CommonJson *out = update_json_NewReply(0, true, true);
    if (!out) return -1;
    // Added: a change that lasts only until the next restart says so, also
    // when a permanent one could not be made.
    if (temporary) update_json_SetInt(out, "/Data/Temporary", 1);
    update_SetDeviceSerial(out, "/Data/SerialNumber");
    char *values[4] = {nullptr, nullptr, nullptr, nullptr};
    Common_GetLocalNetInfo("eth0", 0, &values[0], &values[1], &values[2], &values[3]);
    const char *keys[] = {"/Data/Ipv4", "/Data/Netmask", "/Data/Gateway", "/Data/Mac"};
    for (int i = 0; i < 4; ++i) {
        update_json_SetText(out, keys[i], values[i]);
        Common_Free(values[i], __func__, __LINE__);
    }
    *reply = out;
    return 0;
}
