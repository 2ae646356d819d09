// tideUpdate: the camera's upgrade and discovery agent. It reads no
// command line and no environment, and ends only when the device reboots.
#include "core/main_loop.h"

int main() { update_main_Run(); }
