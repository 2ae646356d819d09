// The slot layout as the answers that describe the camera report it
// (discovery, the capabilities, the job's status): added members only,
// and none at all on a camera without a slot pair.
#pragma once

#include "json/json.h"

namespace upgrade_api {

// ActiveSlot ("a" or "b"), SlotTrial (1 while the running slot waits for
// its confirmation) and, after the boot loader went back to the old slot,
// RolledBack (the slot it abandoned) and RollbackReason.
void AddSlotMembers(CommonJson *out);

}  // namespace upgrade_api
