// Platform seam: the global switch of the flash controller driver, turned
// off before an upgrade so that the driver leaves the flash to the
// installers. The camera writes the driver's sysfs attribute; the host
// build writes $TIDE_SIM_ROOT/sfc_set_global, which tests read.
#pragma once

// Returns 0 when the value was written, -1 otherwise.
int Platform_FlashSwitch_SetGlobal(int value);
