// Ctrl-C: the first one asks the running command to stop cleanly (a
// transfer ends, the camera's job is cancelled); a second one ends the
// tool at once.
#pragma once

namespace tidectl {

void InstallStopHandler();
bool StopRequested();

}  // namespace tidectl
