// Freeing the partitions an install is about to rewrite: what is left of
// the services stopped, the web server's mounts and every mount of those
// partitions undone. The installers call it before they write, so it sits
// below them and the job alike.
#pragma once

// Stops what is left, honours a restore request, unmounts the web
// server's mounts and every mount of the partitions about to be
// rewritten (detaching their UBI devices above 0). Once a scan of the
// mount table has unmounted everything cleanly, later calls skip the
// scan. Returns 0, or -1 when the mount table cannot be read.
int udpate_common_UmountPartition();

// Forgets that a clean scan happened. Meant for tests.
void udpate_common_ResetUnmountDone();
