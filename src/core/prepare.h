// Preparing the device for an upgrade: stopping the other services and
// freeing memory. Unmounting the partitions about to be rewritten is the
// installers' step (device/unmount.h).
#pragma once

// Stops the camera's services (the device's own stop script when it has
// one, else the built-in list), removes their shared memory, drops the
// page cache and sets bstart. Safe to run more than once, also from two
// threads at a time.
void killProcess();
