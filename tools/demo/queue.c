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

#include <grebe/bitset.h>
#include <grebe/heap.h>
#include <grebe/shm.h>

#include "work.h"

/* The stand-in heap number the demo uses. */
#define DEMO_SHM_HEAP 3u

static const char *queue_types[Q_NTYPES] = {
    [Q_MEM_HEAD] = "DEMO_SM_queue_head",
    [Q_MEM_MESSAGE] = "DEMO_SM_message",
};

typedef demo_message message;
typedef demo_queue_head queue_head;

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

demo_queue_head *demo_queue_head_get(void) { return head; }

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
    if (head->nnotes < QUEUE_MAX_NOTES) {
        char *note = sm_malloc(QUEUE_NOTE_SIZE, DEMO_SHM_HEAP);
        if (note) {
            snprintf(note, QUEUE_NOTE_SIZE, "note %u: queue at %u messages", head->nnotes, head->count);
            head->notes[head->nnotes++] = note;
        }
    }
    return 0;
}

/* ---- Across the restart ---- */

/* The counters of every shared-memory handle except the built-in one,
 * which the library never allocates from. */
static void save_counters(FILE *f) {
    for (int s = grebe_bitset_first_bit(&grebe_sm_main_hdl.slot_set); s != -1;
         s = grebe_bitset_next_bit(&grebe_sm_main_hdl.slot_set, s)) {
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

/* The live blocks of the demo's heap, in address order, as the heap's walk
 * reports them; `used` marks the blocks the queue has claimed. */
typedef struct block_set {
    uintptr_t *raw;
    uint32_t *usable;
    unsigned char *used;
    unsigned n, cap;
} block_set;

static int count_block(void *raw, uint32_t usable, void *ctx) {
    (void)raw;
    (void)usable;
    ++*(unsigned *)ctx;
    return 0;
}

static int note_block(void *raw, uint32_t usable, void *ctx) {
    block_set *b = ctx;
    if (b->n == b->cap) return 1;
    b->raw[b->n] = (uintptr_t)raw;
    b->usable[b->n] = usable;
    b->n++;
    return 0;
}

/* Reads the heap's block list; -1 when the heap cannot be walked. */
static int read_blocks(block_set *b) {
    unsigned blocks = 0;
    memset(b, 0, sizeof *b);
    if (shheap_walk(DEMO_SHM_HEAP, count_block, &blocks) < 0) return -1;
    b->cap = blocks;
    b->raw = calloc(blocks + 1, sizeof *b->raw);
    b->usable = calloc(blocks + 1, sizeof *b->usable);
    b->used = calloc(blocks + 1, 1);
    if (!b->raw || !b->usable || !b->used || shheap_walk(DEMO_SHM_HEAP, note_block, b) < 0) return -1;
    return 0;
}

static void free_blocks(block_set *b) {
    free(b->raw);
    free(b->usable);
    free(b->used);
}

/* Claims the tracked block whose user bytes start at p, when p lies in the
 * demo's heap, names a live block that no other part of the queue claimed,
 * and that block holds `size` user bytes and no more.  Only then may p be
 * followed, and later released. */
static int claim(block_set *b, const void *p, uint32_t size) {
    if (!in_heap(p, sizeof(grebe_blk_hdr)) || (uintptr_t)p % 4) return 0;
    uintptr_t raw = (uintptr_t)p - sizeof(grebe_blk_hdr);
    unsigned lo = 0, hi = b->n;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        if (b->raw[mid] < raw) lo = mid + 1;
        else hi = mid;
    }
    if (lo == b->n || b->raw[lo] != raw || b->used[lo]) return 0;
    if (b->usable[lo] < grebe_sm_int_sizeof(size) || grebe_sm_int_sizeof(size) < size) return 0;
    const grebe_blk_hdr *hdr = (const grebe_blk_hdr *)raw;
    if (hdr->magic != GREBE_BLK_TRACKED || hdr->offset != 0 || hdr->size != size) return 0;
    b->used[lo] = 1;
    return 1;
}

/* Checks the whole queue against the heap's blocks: the head, exactly
 * `count` messages linked from first to last, each readable, and the
 * notes.  Prints what it found; returns 1 only when everything holds. */
static int check_queue(block_set *b) {
    if (!claim(b, head, sizeof *head) || head->magic != QUEUE_MAGIC) {
        printf("demo: the queue head was not found in the shared-memory heap\n");
        return 0;
    }
    /* Every message is a block of its own, so the count cannot exceed
     * the number of blocks. */
    uint32_t count = head->count <= b->n ? head->count : b->n;
    unsigned readable = 0, seen = 0;
    const message *m = head->first, *prev = NULL;
    for (; m && seen < count; prev = m, m = m->next, ++seen) {
        if (!in_heap(m, sizeof *m)) break;
        uint32_t len = m->len;
        if (len >= SHHEAP_SEGMENT_SIZE || !claim(b, m, (uint32_t)sizeof *m + len + 1)) break;
        if (m->text[len] == 0 && len == strlen(m->text) && !strncmp(m->text, "message ", 8)) readable++;
    }
    int linked = seen == head->count && !m && prev == head->last;
    uint32_t nnotes = head->nnotes;
    int notes_ok = nnotes <= QUEUE_MAX_NOTES;
    for (uint32_t i = 0; notes_ok && i < nnotes; ++i) notes_ok = claim(b, head->notes[i], QUEUE_NOTE_SIZE);
    printf("the queue survived: %u of %u messages readable, %u notes, %u blocks in heap %u\n", readable,
           head->count, nnotes, b->n, DEMO_SHM_HEAP);
    if (!linked) printf("demo: the queue's links are damaged after message %u\n", seen);
    if (!notes_ok) printf("demo: the queue's notes are damaged (%u notes)\n", nnotes);
    return linked && notes_ok && readable == head->count;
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
    /* Reading the block list also maps the heap into this process, which
     * the stand-in does at a heap's first use; only then can the head be
     * read. */
    block_set blocks;
    int intact = read_blocks(&blocks) == 0 && check_queue(&blocks);
    free_blocks(&blocks);
    if (!intact) {
        printf("demo: the queue could not be resumed; its blocks are left as they are\n");
        head = NULL;
        return -1;
    }
    return rc;
}

int demo_queue_drain(void) {
    if (queue_hdl && !head) printf("the queue is not drained: there is no queue to drain\n");
    if (!demo_queue_available()) return -1;
    /* Releases after the restart count against the restored handles.  The
     * queue was checked when it was resumed (or built by this process):
     * exactly count messages and at most QUEUE_MAX_NOTES notes. */
    unsigned released = 0;
    message *m = head->first;
    for (uint32_t i = 0; m && i < head->count; ++i) {
        message *next = m->next;
        grebe_int_free(m, DEMO_SHM_HEAP);
        m = next;
        released++;
    }
    uint32_t nnotes = head->nnotes <= QUEUE_MAX_NOTES ? head->nnotes : QUEUE_MAX_NOTES;
    for (uint32_t i = 0; i < nnotes; ++i) sm_free(head->notes[i], DEMO_SHM_HEAP);
    released += nnotes;
    head->magic = 0;
    grebe_int_free(head, DEMO_SHM_HEAP);
    released++;
    head = NULL;
    printf("the restarted service drained the queue: %u blocks released, Demo Queue now counts %u "
           "live blocks\n",
           released, queue_hdl->nallocs);
    return queue_hdl->nallocs == 0 ? 0 : -1;
}
