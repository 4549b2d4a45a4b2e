/* libgrebe: heap entry points, the explicit allocation interface and the
 * process-wide controls of the tracked heap. */
#ifndef GREBE_HEAP_H
#define GREBE_HEAP_H

#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <grebe/types.h>

GREBE_BEGIN_DECLS

/* Standard heap functions (sizes and pointers are 32-bit on this target).
 * The C library's declarations come first (above), so that C++ compilers
 * see these as the same functions with the library's exception
 * specifications, whichever header a program includes first. */
void *malloc(size_t size);
void free(void *ptr);
void *calloc(size_t count, size_t size);
void *realloc(void *ptr, size_t size);
void *valloc(size_t size);
void *pvalloc(size_t size);
void *memalign(size_t alignment, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
int posix_memalign(void **result, size_t alignment, size_t size);
/* Two more that a replacement allocator must provide so that no block
 * from another allocator ever reaches our free(). */
void *aligned_alloc(size_t alignment, size_t size);
size_t malloc_usable_size(void *ptr);

/* The one process-wide recursive lock.  Statically initialised. */
extern pthread_mutex_t grebe_lock;

/* Non-zero: an exhausted process heap yields null instead of abort(). */
extern uint32_t ignr_alloc_abrt_flag;

/* Caller-typed allocation failures (no memory type for the caller). */
extern uint32_t type_failure_count;
extern uint32_t latest_type_failed_ip;

typedef void (*grebe_low_memory_cb_t)(void);

void *grebe_int_alloc(uint32_t libid, uint32_t type, uint32_t size, uint32_t heap);
void grebe_int_free(void *ptr, uint32_t heap);
void grebe_int_ignore_alloc_abort(uint32_t flag);
/* Non-zero while the calling thread is inside an accounting update that
 * it marked without grebe_lock: a thread that takes the lock waits for its
 * end.  For a signal handler that would otherwise wait for such a thread
 * (async-signal-safe). */
int grebe_int_update_open(void);
uint32_t grebe_get_total_num_bytes(void);
uint32_t grebe_get_hwm_bytes(void);
void grebe_set_low_memory_callback(grebe_low_memory_cb_t fn);
void sm_lock_hdl(pthread_mutex_t *mutex);
void sm_unlock_hdl(pthread_mutex_t *mutex);

/* Non-zero when a program started as `program_name` gets the tracking
 * backend by its name: its short name (the part after the last '/', as
 * the program sees it in program_invocation_short_name) contains "pyx",
 * "quorad" or "velmund".  0 for null.  Only the name's part of the choice:
 * GREBE_BACKEND and PCMON_ENABLE are not looked at.  For a launcher that
 * names the programs it starts, so that it keeps no list of its own. */
int grebe_name_selects_tracking(const char *program_name);

/* Platform hooks: empty here, called by their exported names so that an
 * earlier definition in the lookup order takes their place. */
void grebe_int_alloc_aligned_platform(uint32_t size);
void grebe_int_free_platform(grebe_blk_hdr *hdr);

void *grebe_malloc(uint32_t size, uint32_t alignment, uint32_t caller, uint32_t heap);
void *grebe_int_realloc(void *ptr, uint32_t size, uint32_t heap);
void *grebe_int_nonuser_realloc(void *ptr, uint32_t size, uint32_t heap);

/* Shared-memory heap functions (tracked on both backends). */
void *sm_malloc(uint32_t size, uint32_t heap);
void sm_free(void *ptr, uint32_t heap);
void *sm_realloc(void *ptr, uint32_t size, uint32_t heap);

/* The shared-memory heap library's functions, looked up at start-up. */
typedef void *(*grebe_sm_malloc_fn_t)(uint32_t size, uint32_t heap);
typedef int (*grebe_sm_free_fn_t)(void *raw, uint32_t heap);
typedef void *(*grebe_sm_realloc_fn_t)(void *raw, uint32_t size, uint32_t heap);
extern grebe_sm_malloc_fn_t real_sm_malloc_fn;
extern grebe_sm_free_fn_t real_sm_free_fn;
extern grebe_sm_realloc_fn_t real_sm_realloc_fn;

/* The library's load-time initialisation (run by the dynamic loader). */
void _init(void);

GREBE_END_DECLS

#endif
