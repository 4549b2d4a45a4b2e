/* Copies of every handle's counters, taken by the helper under grebe_lock
 * and read afterwards without it.  Used by the snapshot request of the live
 * socket and by the timeline.  Nothing here calls a heap function: the
 * copies live in memory of the helper's own, mapped with mmap. */
#ifndef GREBE_RUN_COLLECT_H
#define GREBE_RUN_COLLECT_H

#include <stddef.h>
#include <stdint.h>

#include <grebe/types.h>

#include "protocol.h"

#define COLLECT_REGISTRIES 2u /* 0: private, 1: shared memory */

typedef struct collect_buf {
    char *mem;  /* mmap'ed, grows as needed; kept between collections */
    size_t cap;
    size_t len;
    uint32_t nhdls;
    uint32_t hdl_off[COLLECT_REGISTRIES * GREBE_MAX_HDLS]; /* offsets of the images */
    uint32_t hdl_registry[COLLECT_REGISTRIES * GREBE_MAX_HDLS];
    /* Whole names of the "Non grebe users" types, when asked for: offset
     * into mem plus one (0: none), per registry and type index. */
    uint32_t full_name[COLLECT_REGISTRIES][GREBE_MAX_TYPES];
    uint32_t total_bytes, hwm_bytes;
} collect_buf;

/* Memory of the helper's own, from mmap: makes room for `need` bytes in
 * *mem (of *cap bytes), keeping its content.  Returns 0 or -1. */
int collect_reserve(char **mem, size_t *cap, size_t need);

/* Copies every handle image of both registries and the process totals in
 * one hold of grebe_lock; with `names` set also the whole mapping names of
 * the "Non grebe users" types.  Returns 0, or -1 when no memory could be
 * mapped for the copy. */
int collect_take(collect_buf *b, int names);

/* Fills only the whole names of the "Non grebe users" types (one more hold
 * of the lock), for a collection taken without them. */
int collect_names(collect_buf *b);

static inline const grebe_hdl *collect_hdl(const collect_buf *b, uint32_t i) {
    return (const grebe_hdl *)(b->mem + b->hdl_off[i]);
}

/* The name of type `t` of handle `i`: the whole mapping name where one was
 * collected and it agrees with the entry's own (cut) name, else the entry's
 * name.  *len gets its length. */
const char *collect_type_name(const collect_buf *b, uint32_t i, uint32_t t, size_t *len);

/* The handle's name and its length (up to 30 bytes, no terminator). */
const char *collect_hdl_name(const collect_buf *b, uint32_t i, size_t *len);

#endif
