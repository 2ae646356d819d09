// The "/Update" resources that the dispatcher (updateStartProc) routes to.
//
// Every resource receives the request envelope and the name of the
// interface the request arrived on, may store a reply envelope in *reply
// (the caller owns it), and returns its code: 0 for success, a negative
// value for failure. When it stores no reply, the dispatcher answers
// with the generic reply {"Header":{"Code":code}}.
#pragma once

#include "json/json.h"

using UpdateResourceProc = int (*)(const char *ifname, CommonJson *request, CommonJson **reply);

// Discovery: "/Update/Discovery" GET.
int updateDiscoveryProc(const char *ifname, CommonJson *request, CommonJson **reply);

// Network and identity: PUT "/Update/SetOnvifDiscovery", "/Update/SetMac",
// "/Update/SetCustomerSN", "/Update/NetConfig"; POST "/Update/ClearIpTable".
int updateSetOnvifDiscoveryProc(const char *ifname, CommonJson *request, CommonJson **reply);
int updateSetMacProc(const char *ifname, CommonJson *request, CommonJson **reply);
int updateSetCustomerSNProc(const char *ifname, CommonJson *request, CommonJson **reply);
int updateNetConfigProc(const char *ifname, CommonJson *request, CommonJson **reply);
int updateClearIpTableProc(const char *ifname, CommonJson *request, CommonJson **reply);

// Upgrade control: GET "/Update/TransMode", "/Update/PrepareUpdate" (any
// method), POST "/Update/Start", and every method on "/Update/Updating..."
// (the job's own path; the resource decides on the method).
int updateTransModeProc(const char *ifname, CommonJson *request, CommonJson **reply);
int updatePrepareUpdateProc(const char *ifname, CommonJson *request, CommonJson **reply);
int updateStartUpgradeProc(const char *ifname, CommonJson *request, CommonJson **reply);
int updateUpdatingProc(const char *ifname, CommonJson *request, CommonJson **reply);

// Added: GET "/Update/Capabilities" (what the camera checks, answered also
// while its services are stopped) and POST "/Update/Restore" (restart a
// camera whose services were stopped for an upgrade that did not come).
int updateCapabilitiesProc(const char *ifname, CommonJson *request, CommonJson **reply);
int updateRestoreProc(const char *ifname, CommonJson *request, CommonJson **reply);
