// Which camera a network or identity request is meant for.
#pragma once

struct CommonJson;

// True when the device has a serial number and the request's equals it,
// letter case included.
bool update_SerialMatches(const char *requested);

// Writes the device's serial number at path, when it has one.
void update_SetDeviceSerial(CommonJson *reply, const char *path);

// True for an interface name that can stand in a command line: 1 to 15
// letters, digits, '.', '_' or '-', not starting with '-'.
bool update_IsInterfaceName(const char *ifname);

// True for a dotted-decimal IPv4 address text and nothing else.
bool update_IsIpv4Text(const char *text);
