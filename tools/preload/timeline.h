/* The timeline of `grebe run --timeline FILE` (timeline.c): a thread of
 * the helper's own samples the counters of every memory type and appends
 * them to FILE.  It starts by itself, from a constructor of its own; the
 * rest of the helper asks only these. */
#ifndef GREBE_RUN_TIMELINE_H
#define GREBE_RUN_TIMELINE_H

/* Takes the timeline's last sample (marked final) and ends its thread;
 * nothing when no timeline runs in this process.  Called at exit, and by
 * any path that ends the program otherwise after the helper saw it coming. */
void helper_timeline_final(void);

/* Whether this process samples a timeline; whether it started the
 * timeline's thread (which may have ended since). */
int helper_timeline_running(void);
int helper_timeline_thread_started(void);

#endif
