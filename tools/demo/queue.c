/* The demo's message queue in shared memory.  The queue head and its
 * messages are blocks of the "Demo Queue" shared-memory library; a few
 * notes are taken with plain sm_malloc, which accounts them by caller to
 * this program in the shared "Non grebe users" handle.  The stand-in heap
 * maps every heap at a fixed address, so the blocks and the pointers
 * between them are still valid after a restart. */
#include "queue.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <shheap.h>

#include <grebe/heap.h>
#include <grebe/shm.h>

#include "work.h"

/* The stand-in heap number the demo uses. */
#define DEMO_SHM_HEAP 3u
#define QUEUE_MAGIC 0x51554555u /* "UEUQ" */
#define MAX_NOTES 8u

static const char *queue_types[Q_NTYPES] = {
    [Q_MEM_HEAD] = "DEMO_SM_queue_head",
    [Q_MEM_MESSAGE] = "DEMO_SM_message",
};

typedef struct message {
    struct message *next;
    uint32_t seq;
    uint32_t len;
    char text[];
} message;

typedef struct queue_head {
    uint32_t magic;
    uint32_t count;
    uint32_t next_seq;
    message *first;
    message *last;
    uint32_t nnotes;
    char *notes[MAX_NOTES];
} queue_head;

/* Whether n bytes at p lie inside the demo's heap segment: pointers read
 * back from shared memory are checked before they are followed. */
static int in_heap(const void *p, size_t n) {
    uintptr_t lo = SHHEAP_BASE + (uintptr_t)(DEMO_SHM_HEAP - 1) * SHHEAP_SEGMENT_SIZE;
    uintptr_t at = (uintptr_t)p;
    return at >= lo && n <= SHHEAP_SEGMENT_SIZE && at - lo <= SHHEAP_SEGMENT_SIZE - n;
}

static grebe_hdl *queue_hdl;
static queue_head *head;

int demo_queue_available(void) { return queue_hdl && head; }

int demo_queue_open(void) {
    queue_hdl = grebe_sm_int_init("Demo Queue", DEMO_LIBID_QUEUE, queue_types, Q_NTYPES);
    if (!queue_hdl) {
        printf("demo: shared memory is not available: libgrebe's shared-memory registry did not "
               "start (its state file could not be set up), so the shared-memory steps are "
               "skipped\n");
        return -1;
    }
    if (!real_sm_malloc_fn || !real_sm_free_fn) {
        printf("demo: shared memory is not available: the shared-memory heap library is not "
               "loaded\n");
        queue_hdl = NULL;
        return -1;
    }
    if (grebe_get_sm_status() == 1) return 0; /* the head comes from the handover */
    head = grebe_int_alloc(DEMO_LIBID_QUEUE, Q_MEM_HEAD, sizeof *head, DEMO_SHM_HEAP);
    if (!head) {
        printf("demo: the shared-memory heap %u has no room for the queue\n", DEMO_SHM_HEAP);
        queue_hdl = NULL;
        return -1;
    }
    memset(head, 0, sizeof *head);
    head->magic = QUEUE_MAGIC;
    return 0;
}

int demo_queue_push(unsigned n) {
    if (!demo_queue_available()) return -1;
    for (unsigned i = 0; i < n; ++i) {
        char text[96];
        uint32_t seq = ++head->next_seq;
        int len = snprintf(text, sizeof text, "message %u for the next stage, %u bytes of payload", seq,
                           40 + seq % 40);
        message *m = grebe_int_alloc(DEMO_LIBID_QUEUE, Q_MEM_MESSAGE, sizeof *m + (uint32_t)len + 1,
                                     DEMO_SHM_HEAP);
        if (!m) {
            printf("demo: the shared-memory heap is full after %u messages\n", head->count);
            return -1;
        }
        m->next = NULL;
        m->seq = seq;
        m->len = (uint32_t)len;
        memcpy(m->text, text, (size_t)len + 1);
        if (head->last) head->last->next = m;
        else head->first = m;
        head->last = m;
        head->count++;
    }
    /* Messages that were consumed: the oldest few leave the queue. */
    for (unsigned i = 0; i < n / 4 && head->first; ++i) {
        message *m = head->first;
        head->first = m->next;
        if (!head->first) head->last = NULL;
        head->count--;
        grebe_int_free(m, DEMO_SHM_HEAP);
    }
    if (head->nnotes < MAX_NOTES) {
        char *note = sm_malloc(64, DEMO_SHM_HEAP);
        if (note) {
            snprintf(note, 64, "note %u: queue at %u messages", head->nnotes, head->count);
            head->notes[head->nnotes++] = note;
        }
    }
    return 0;
}

/* ---- Across the restart ---- */

/* The counters of every shared-memory handle except the built-in one,
 * which the library never allocates from. */
static void save_counters(FILE *f) {
    for (uint32_t s = 0; s < GREBE_MAX_HDLS; ++s) {
        const grebe_hdl *h = grebe_sm_main_hdl.hdl_by_slot[s];
        if (!h || h->libid == GREBE_LIBID_GREBE) continue;
        fprintf(f, "handle %u %u %u\n", h->libid, h->ntypes, h->nallocs);
        for (uint32_t i = 0; i < h->ntypes; ++i)
            fprintf(f, "type %u %u %u %u %u\n", i, h->types[i].cur_allocs, h->types[i].max_allocs,
                    h->types[i].cur_bytes, h->types[i].max_bytes);
    }
}

int demo_queue_save(FILE *f) {
    if (!demo_queue_available()) return -1;
    fprintf(f, "head %p\n", (void *)head);
    save_counters(f);
    printf("before the restart: the queue holds %u messages and %u notes in shared-memory heap "
           "%u; Demo Queue counts %u live blocks\n",
           head->count, head->nnotes, DEMO_SHM_HEAP, queue_hdl->nallocs);
    return ferror(f) ? -1 : 0;
}

static int count_block(void *raw, uint32_t usable, void *ctx) {
    (void)raw;
    (void)usable;
    ++*(unsigned *)ctx;
    return 0;
}

/* Compares the restored counters with the saved ones, handle by handle. */
static int check_counters(FILE *f) {
    char word[16];
    unsigned libid = 0, ntypes = 0, nallocs = 0, checked = 0, differ = 0;
    const grebe_hdl *h = NULL;
    while (fscanf(f, "%15s", word) == 1) {
        if (!strcmp(word, "handle") && fscanf(f, "%u %u %u", &libid, &ntypes, &nallocs) == 3) {
            uint32_t slot = libid < GREBE_MAX_LIBID ? grebe_sm_main_hdl.libid_slot[libid] : GREBE_NO_SLOT;
            h = slot < GREBE_MAX_HDLS ? grebe_sm_main_hdl.hdl_by_slot[slot] : NULL;
            if (!h) {
                printf("  UUID %u: no handle came back\n", libid);
                differ++;
                continue;
            }
            printf("  UUID %u \"%.30s\": %u live blocks before, %u after\n", libid, h->name, nallocs,
                   h->nallocs);
            if (h->nallocs != nallocs || h->ntypes != ntypes) differ++;
            checked++;
        } else if (!strcmp(word, "type")) {
            unsigned i, c[4];
            if (fscanf(f, "%u %u %u %u %u", &i, &c[0], &c[1], &c[2], &c[3]) != 5) return -1;
            if (!h || i >= h->ntypes) continue;
            const grebe_type_entry *e = &h->types[i];
            if (e->cur_allocs != c[0] || e->max_allocs != c[1] || e->cur_bytes != c[2] ||
                e->max_bytes != c[3]) {
                printf("    type %u %.52s differs: %u/%u blocks %u/%u bytes before, %u/%u blocks "
                       "%u/%u bytes after\n",
                       i, e->name, c[0], c[1], c[2], c[3], e->cur_allocs, e->max_allocs, e->cur_bytes,
                       e->max_bytes);
                differ++;
            }
        } else if (!strcmp(word, "head")) {
            void *p = NULL;
            if (fscanf(f, "%p", &p) != 1) return -1;
            head = p;
        }
    }
    printf("shared-memory counters intact: %s (%u handles compared)\n",
           checked && !differ ? "yes" : "NO", checked);
    return checked && !differ ? 0 : -1;
}

int demo_queue_resume(FILE *f) {
    if (!queue_hdl) return -1;
    printf("after the restart: state status %d; the shared-memory counters before and after:\n",
           grebe_get_sm_status());
    int rc = check_counters(f);
    /* The walk also maps the heap into this process, which the stand-in
     * does at a heap's first use; only then can the head be read. */
    unsigned blocks = 0;
    int walked = shheap_walk(DEMO_SHM_HEAP, count_block, &blocks);
    if (walked < 0 || !in_heap(head, sizeof *head) || head->magic != QUEUE_MAGIC) {
        printf("demo: the queue head was not found in the shared-memory heap\n");
        head = NULL;
        return -1;
    }
    unsigned readable = 0, seen = 0;
    for (const message *m = head->first; m && seen < head->count; m = m->next, ++seen) {
        if (!in_heap(m, sizeof *m) || !in_heap(m, sizeof *m + m->len + 1)) break;
        if (m->text[m->len] == 0 && m->len == strlen(m->text) && !strncmp(m->text, "message ", 8))
            readable++;
    }
    printf("the queue survived: %u of %u messages readable, %u notes, %u blocks in heap %u\n",
           readable, head->count, head->nnotes, blocks, DEMO_SHM_HEAP);
    if (readable != head->count) rc = -1;
    return rc;
}

int demo_queue_drain(void) {
    if (!demo_queue_available()) return -1;
    /* Releases after the restart count against the restored handles. */
    unsigned released = 0;
    for (message *m = head->first, *next; m; m = next) {
        next = m->next;
        grebe_int_free(m, DEMO_SHM_HEAP);
        released++;
    }
    for (uint32_t i = 0; i < head->nnotes; ++i) sm_free(head->notes[i], DEMO_SHM_HEAP);
    released += head->nnotes;
    head->magic = 0;
    grebe_int_free(head, DEMO_SHM_HEAP);
    released++;
    head = NULL;
    printf("the restarted service drained the queue: %u blocks released, Demo Queue now counts %u "
           "live blocks\n",
           released, queue_hdl->nallocs);
    return queue_hdl->nallocs == 0 ? 0 : -1;
}
