#include "api/slot_members.h"

#include <cstdio>

#include "api/json_util.h"
#include "upgrade/slots.h"

void upgrade_api::AddSlotMembers(CommonJson *out) {
    const UpdateSlotState state = update_slot_State();
    if (!out || !state.layout || !state.readable) return;
    const char active[] = {state.active, '\0'};
    update_json_SetText(out, "Data/ActiveSlot", active);
    update_json_SetInt(out, "Data/SlotTrial", state.trial);
    if (!state.rolledBack) return;
    const char abandoned[] = {state.rolledBack, '\0'};
    update_json_SetText(out, "Data/RolledBack", abandoned);
    // The boot loader alone sets "rollback", and only when its counter ran
    // past the limit: that is how the agent knows.
    char reason[128];
    std::snprintf(reason, sizeof reason,
                  "the boot loader went back to slot %c: slot %c was not confirmed within %d boots", state.active,
                  state.rolledBack, state.bootLimit);
    update_json_SetText(out, "Data/RollbackReason", reason);
}
