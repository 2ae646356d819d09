// Preparing the device for an upgrade: stopping the other services,
// freeing memory and unmounting the partitions about to be rewritten.
#pragma once

// Stops the camera's services (the device's own stop script when it has
// one, else the built-in list), removes their shared memory, drops the
// page cache and sets bstart. Safe to run more than once, also from two
// threads at a time.
void killProcess();

// Stops what is left, honours a restore request, unmounts the web
// server's mounts and every mount of the partitions about to be
// rewritten (detaching their UBI devices above 0). Once a scan of the
// mount table has unmounted everything cleanly, later calls skip the
// scan. Returns 0, or -1 when the mount table cannot be read.
int udpate_common_UmountPartition();

// Forgets that a clean scan happened. Meant for tests.
void udpate_common_ResetUnmountDone();
