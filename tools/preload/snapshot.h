/* The helper's machine-readable answer: every memory type's counters with
 * whole names (GREBE_RUN_OP_SNAPSHOT, see protocol.h), in snapshot.c. */
#ifndef GREBE_RUN_SNAPSHOT_H
#define GREBE_RUN_SNAPSHOT_H

/* Sends the answer header and the snapshot on the connected socket `fd`.
 * Runs on the helper thread that serves the socket. */
void helper_send_snapshot(int fd, int tracking);

#endif
