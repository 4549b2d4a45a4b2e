/* The demo's message queue in shared memory: one shared-memory library
 * handle ("Demo Queue"), a queue head and messages allocated from the
 * stand-in shared-memory heap, which outlive a restart of the service. */
#ifndef GREBE_DEMO_QUEUE_H
#define GREBE_DEMO_QUEUE_H

#include <stdint.h>
#include <stdio.h>

/* The queue in shared memory: a head and a list of messages, blocks of the
 * "Demo Queue" handle, and up to QUEUE_MAX_NOTES notes taken with
 * sm_malloc (QUEUE_NOTE_SIZE bytes each). */
#define QUEUE_MAGIC 0x51554555u /* "UEUQ" */
#define QUEUE_MAX_NOTES 8u
#define QUEUE_NOTE_SIZE 64u

typedef struct demo_message {
    struct demo_message *next;
    uint32_t seq;
    uint32_t len;
    char text[]; /* len characters and a NUL */
} demo_message;

typedef struct demo_queue_head {
    uint32_t magic;
    uint32_t count;
    uint32_t next_seq;
    demo_message *first;
    demo_message *last;
    uint32_t nnotes;
    char *notes[QUEUE_MAX_NOTES];
} demo_queue_head;

/* The queue's head, null when there is none (for tests). */
demo_queue_head *demo_queue_head_get(void);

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
 * the restored counters and checks the surviving queue, printing the
 * outcome.  Every pointer read back from shared memory is followed only
 * once it names a live block of the right size in the demo's heap, and
 * every count read back is bounded; a queue that does not check out
 * completely is not resumed (and is then not drained).  Return 0 when all
 * matched. */
int demo_queue_save(FILE *f);
int demo_queue_resume(FILE *f);

/* Releases every block of the queue.  Returns 0 when the shared-memory
 * handle then counts no live block, -1 also when there is no queue (one
 * that could not be resumed is left alone). */
int demo_queue_drain(void);

#endif
