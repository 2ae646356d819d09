// Changes asked of the camera's local core service, which owns the MAC
// address, the customer serial number and the permanent network settings.
// Each returns 0 when the service answered with code 0 or 200, else -1.
#pragma once

// -1 at once when either is null or empty.
int ModifyMac(const char *ethName, const char *mac);
// A null or empty number is sent without the member.
int ModifyCustomerSN(const char *customerSN);
// Static addressing of "eth0"; null values are left out.
int ModifyNetAttr(const char *ip, const char *mask, const char *gateway);
