/* Copies of the registries for the helper's machine-readable answers and
 * the timeline (see collect.h). */
#define _GNU_SOURCE
#include "collect.h"

#include <glib.h>
#include <string.h>
#include <sys/mman.h>

#include <grebe/attrib.h>
#include <grebe/bitset.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

static grebe_registry *registry_of(uint32_t r) { return r ? &grebe_sm_main_hdl : &grebe_main_hdl; }

static GTree *name_tree_of(uint32_t r) {
    return r ? grebe_sm_libname_lookup_tree : grebe_libname_lookup_tree;
}

static uint32_t entries_of(const grebe_hdl *h) {
    return h->ntypes < GREBE_MAX_TYPES ? h->ntypes : GREBE_MAX_TYPES;
}

/* The handles a listing would show: set slots with a valid handle. */
static const grebe_hdl *hdl_at(uint32_t r, int slot) {
    const grebe_hdl *h = registry_of(r)->hdl_by_slot[slot];
    return h && h->magic == GREBE_MAGIC_VALID ? h : NULL;
}

int collect_reserve(char **mem, size_t *cap, size_t need) {
    if (need <= *cap && *mem) return 0;
    size_t size = *cap ? *cap : 64u * 1024u;
    while (size < need) size *= 2;
    void *m = *mem ? mremap(*mem, *cap, size, MREMAP_MAYMOVE)
                   : mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return -1;
    *mem = m;
    *cap = size;
    return 0;
}

static int reserve(collect_buf *b, size_t need) { return collect_reserve(&b->mem, &b->cap, need); }

/* ---- whole names, walked from the name tree under the lock ---- */

struct name_walk {
    collect_buf *b;
    uint32_t registry;
    uint32_t ntypes; /* of the "Non grebe users" handle */
    size_t need;     /* bytes the names take */
    int copy;        /* 0: only count */
};

static int visit_record(gpointer key, gpointer value, gpointer data) {
    (void)key;
    const grebe_info *rec = value;
    struct name_walk *w = data;
    if (!rec || !rec->name || rec->type < 0 || (uint32_t)rec->type >= w->ntypes) return 0;
    size_t n = strnlen(rec->name, GREBE_RUN_NAME_LIMIT);
    if (w->copy) {
        if (w->b->len + n + 1 > w->b->cap) return 1;
        memcpy(w->b->mem + w->b->len, rec->name, n);
        w->b->mem[w->b->len + n] = '\0';
        w->b->full_name[w->registry][rec->type] = (uint32_t)w->b->len + 1;
        w->b->len += n + 1;
    }
    w->need += n + 1;
    return 0;
}

/* Walks the name trees; with copy 0 returns the bytes needed. */
static size_t walk_names(collect_buf *b, int copy) {
    size_t need = 0;
    for (uint32_t r = 0; r < COLLECT_REGISTRIES; r++) {
        const grebe_registry *reg = registry_of(r);
        GTree *tree = name_tree_of(r);
        uint32_t slot = reg->libid_slot[GREBE_LIBID_NON_GREBE];
        if (!tree || slot >= GREBE_MAX_HDLS) continue;
        const grebe_hdl *h = hdl_at(r, (int)slot);
        if (!h) continue;
        struct name_walk w = {b, r, entries_of(h), 0, copy};
        g_tree_foreach(tree, visit_record, &w);
        need += w.need;
    }
    return need;
}

/* ---- counters ---- */

static size_t images_size(void) {
    size_t need = 0;
    for (uint32_t r = 0; r < COLLECT_REGISTRIES; r++) {
        const grebe_registry *reg = registry_of(r);
        for (int s = grebe_bitset_first_bit(&reg->slot_set); s >= 0;
             s = grebe_bitset_next_bit(&reg->slot_set, s)) {
            const grebe_hdl *h = hdl_at(r, s);
            if (h) need += GREBE_HDL_SIZE(entries_of(h));
        }
    }
    return need;
}

static void copy_images(collect_buf *b) {
    b->len = 0;
    b->nhdls = 0;
    for (uint32_t r = 0; r < COLLECT_REGISTRIES; r++) {
        const grebe_registry *reg = registry_of(r);
        for (int s = grebe_bitset_first_bit(&reg->slot_set); s >= 0;
             s = grebe_bitset_next_bit(&reg->slot_set, s)) {
            const grebe_hdl *h = hdl_at(r, s);
            if (!h) continue;
            uint32_t n = entries_of(h);
            grebe_hdl *copy = (grebe_hdl *)(b->mem + b->len);
            memcpy(copy, h, GREBE_HDL_SIZE(n));
            copy->ntypes = n;
            b->hdl_off[b->nhdls] = (uint32_t)b->len;
            b->hdl_registry[b->nhdls] = r;
            b->nhdls++;
            b->len += GREBE_HDL_SIZE(n);
        }
    }
}

/* The sizes are measured and the copy made in one hold of the lock; when
 * the buffer is too small, it grows outside the lock and the whole copy is
 * taken again, so no system call runs while the lock is held. */
int collect_take(collect_buf *b, int names) {
    for (;;) {
        sm_lock_hdl(&grebe_lock);
        size_t need = images_size() + (names ? walk_names(b, 0) : 0);
        if (need <= b->cap && b->mem) {
            copy_images(b);
            memset(b->full_name, 0, sizeof b->full_name);
            if (names) walk_names(b, 1);
            b->total_bytes = grebe_get_total_num_bytes();
            b->hwm_bytes = grebe_get_hwm_bytes();
            sm_unlock_hdl(&grebe_lock);
            return 0;
        }
        sm_unlock_hdl(&grebe_lock);
        if (reserve(b, need + need / 2 + 1) != 0) return -1;
    }
}

int collect_names(collect_buf *b) {
    size_t images = b->len;
    for (;;) {
        sm_lock_hdl(&grebe_lock);
        size_t need = images + walk_names(b, 0);
        if (need <= b->cap) {
            b->len = images;
            memset(b->full_name, 0, sizeof b->full_name);
            walk_names(b, 1);
            sm_unlock_hdl(&grebe_lock);
            return 0;
        }
        sm_unlock_hdl(&grebe_lock);
        if (reserve(b, need + need / 2 + 1) != 0) return -1;
    }
}

const char *collect_hdl_name(const collect_buf *b, uint32_t i, size_t *len) {
    const grebe_hdl *h = collect_hdl(b, i);
    *len = strnlen(h->name, GREBE_HDL_NAME_LEN);
    return h->name;
}

const char *collect_type_name(const collect_buf *b, uint32_t i, uint32_t t, size_t *len) {
    const grebe_hdl *h = collect_hdl(b, i);
    const char *cut = h->types[t].name;
    size_t cut_len = strnlen(cut, GREBE_TYPE_NAME_LEN);
    uint32_t r = b->hdl_registry[i];
    uint32_t off = h->libid == GREBE_LIBID_NON_GREBE && t < GREBE_MAX_TYPES ? b->full_name[r][t] : 0;
    if (off) {
        const char *whole = b->mem + off - 1;
        /* A type number given to another library between two holds of the
         * lock: the entry's own name wins. */
        if (strncmp(whole, cut, cut_len) == 0) {
            *len = strlen(whole);
            return whole;
        }
    }
    *len = cut_len;
    return cut;
}
