/* The demo's message queue in shared memory: one shared-memory library
 * handle ("Demo Queue"), a queue head and messages allocated from the
 * stand-in shared-memory heap, which outlive a restart of the service. */
#ifndef GREBE_DEMO_QUEUE_H
#define GREBE_DEMO_QUEUE_H

#include <stdio.h>

/* Registers the shared-memory handle and attaches the heap.  After a
 * restart the registration returns the restored handle.  Returns 0, or -1
 * with a message saying why shared memory is not available. */
int demo_queue_open(void);
int demo_queue_available(void);

/* Adds n messages; a few are also taken from the heap with sm_malloc, so
 * that the program itself appears in the shared "Non grebe users". */
int demo_queue_push(unsigned n);

/* Before the restart: writes the counters of the shared-memory handles and
 * where the queue is to f.  After it: reads them back, compares them with
 * the restored counters and checks the surviving messages, printing the
 * outcome.  Return 0 when all matched. */
int demo_queue_save(FILE *f);
int demo_queue_resume(FILE *f);

/* Releases every block of the queue.  Returns 0 when the shared-memory
 * handle then counts no live block. */
int demo_queue_drain(void);

#endif
