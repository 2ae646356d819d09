// tideUpdate: the camera's upgrade and discovery agent. It reads no
// command line and no environment, and ends only when the device reboots.
//
// The one place that sees every floor: the loop below the request API is
// handed the API's dispatcher and progress readers here, so that no floor
// includes one above it.
#include "api/discovery.h"
#include "api/dispatcher.h"
#include "core/main_loop.h"
#include "identity/version.h"

int main() {
    static const ProgressEndpointSources progressSources = {GetHttpPort, GetUpdateUpdatingStatus};
    update_main_Run({updateStartProc, &progressSources});
}
