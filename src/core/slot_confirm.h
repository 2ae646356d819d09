// Confirming the slot the boot loader is trying, once the firmware in it
// is healthy.
#pragma once

// The health check a slot on trial must pass to be confirmed: the agent's
// own TCP server accepts on the loopback address, the core service
// answers "/Core/Version", and the web server (started from the
// application partition, like the camera's other services) accepts on its
// HTTP port. A firmware whose services do not come up never passes it.
bool update_slot_Healthy();

// Once a second from the main loop, while no job runs: confirms the slot
// on trial the first time the check passes, then does nothing more.
void update_slot_ConfirmWhenHealthy();
