/* The helper's machine-readable answer: every memory type's counters with
 * whole names (GREBE_RUN_OP_SNAPSHOT, see protocol.h), and the timeline
 * that `grebe run --timeline` writes (timeline.c). */
#ifndef GREBE_RUN_SNAPSHOT_H
#define GREBE_RUN_SNAPSHOT_H

/* Sends the answer header and the snapshot on the connected socket `fd`.
 * Runs on the helper thread that serves the socket. */
void helper_send_snapshot(int fd, int tracking);

/* Takes the timeline's last sample (marked final) and ends its thread;
 * nothing when no timeline runs in this process.  Called at exit, and by
 * any path that ends the program otherwise after the helper saw it coming. */
void helper_timeline_final(void);

/* Whether this process samples a timeline; whether it started the
 * timeline's thread (which may have ended since). */
int helper_timeline_running(void);
int helper_timeline_thread_started(void);

#endif
