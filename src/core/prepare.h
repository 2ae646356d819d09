// Preparing the device for an upgrade: stopping the other services,
// freeing memory and unmounting the partitions about to be rewritten.
#pragma once

// Stops the camera's services (the device's own stop script when it has
// one, else the built-in list), removes their shared memory, drops the
// page cache and sets bstart. Safe to run more than once.
void killProcess();

// Stops what is left, honours a restore request, unmounts the web
// server's mounts and every mount of the partitions to be rewritten
// (detaching their UBI devices). Once one scan has unmounted everything
// cleanly, later calls skip the scan. Returns 0, or -1 when the mount
// table cannot be read.
int udpate_common_UmountPartition();
