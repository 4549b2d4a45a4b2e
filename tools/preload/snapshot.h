/* The helper's machine-readable answer: every memory type's counters with
 * whole names (GREBE_RUN_OP_SNAPSHOT, see protocol.h), and the timeline
 * that `grebe run --timeline` writes (timeline.c). */
#ifndef GREBE_RUN_SNAPSHOT_H
#define GREBE_RUN_SNAPSHOT_H

/* Traceback backend: the traceback library's call sites added up per
 * shared object (or the program) that holds them, named by its file.
 * helper_collect_objects asks the library for its report and returns the
 * number of objects; the table stays valid until the next call.  Runs on
 * the thread that serves the socket, or at exit after it has stopped. */
struct helper_object {
    const char *name;
    unsigned sites, live_blocks;
    unsigned long long live_bytes, allocs, bytes;
};
unsigned helper_collect_objects(const struct helper_object **objects);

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
