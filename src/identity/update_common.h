// The device's factory data as the identity record uses it.
#pragma once

// The serial number and the hardware version written at production, as
// new texts the caller releases with Common_Free; null when the device
// has none.
char *update_common_GetSerialNumber();
char *update_common_GetHardwareVersion();
