// The request dispatcher: routes every "/Update" request envelope, from
// either server, to its resource and hands back the reply envelope.
#pragma once

#include "api/resource.h"

struct CommonJson;
struct UpdateConn;

// The request handler of both servers. ifname is the receiving interface
// (UDP) or null (TCP); conn and userData are not used. Returns 0 with a
// reply in *reply, or -1 with none. Safe to run on several threads.
int updateStartProc(const char *ifname, UpdateConn *conn, CommonJson *request, CommonJson **reply, void *userData);

// The resource that a path and method are routed to, or null when none
// is; *refusedOnceStarted (if given) tells whether the route closes once
// the services are stopped for an upgrade.
UpdateResourceProc update_dispatch_Route(const char *uri, const char *method, bool *refusedOnceStarted);

// The resource list: {"Header":{"Code":0},"Data":{"ResList":[...]}}. 0 with
// the list in *reply, or -1 when it could not be built.
int updateGetProc(const char *ifname, CommonJson *request, CommonJson **reply);

// Prints a request on standard output between "Update <" and "> \n", with
// every "Password" member and the "Header/Auth" credentials masked.
void update_PrintMaskedRequest(CommonJson *request);
