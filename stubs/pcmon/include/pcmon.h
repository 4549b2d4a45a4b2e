/* Traceback library interface (stand-in).  All values are 32-bit.
 *
 * The stand-in records every allocation with the address of its caller:
 * per call site it keeps the live blocks and bytes and the totals handed
 * out.  Its blocks come from libc's internal heap entry points and carry a
 * 16-byte header of the stand-in's own in front of the user bytes (so
 * libgrebe never gives them one); they are released and resized only
 * through free_pc and realloc_pc.  Everything works before
 * pcmon_traceback_init and from inside the process's heap functions, on
 * any thread, and across fork.
 *
 * Blocks follow glibc's rules: malloc_pc(0) is a distinct block of size 0,
 * realloc_pc(p, 0) releases p and returns null, calloc_pc with an
 * overflowing product returns null with errno ENOMEM, alignments of
 * memalign_qv_pc that are not powers of two are raised to the next one.
 *
 * Reports.  Each line of a report is one NUL-terminated text ending in a
 * line end; it goes to the stream when one is given, otherwise to the
 * print function, otherwise nowhere.  Every report opens with
 *   "pcmon: <sites> call sites, <blocks> live blocks, <bytes> live bytes\n"
 * and pcmon_get_allocs continues by mode:
 *   0  every call site that allocated, by address:
 *      "  site 0x%08x live %u blocks %u bytes, total %u allocs %llu bytes\n"
 *   1  the calls per entry point:
 *      "  calls malloc %u free %u calloc %u realloc %u valloc %u memalign %u posix_memalign %u\n"
 *   2  the call sites that still hold live blocks, by address (site lines)
 *   4  the requested count of call sites with the most live bytes, most
 *      first (site lines); the requested count is 10 until
 *      pcmon_set_tb_req_count changes it; 0 or less lists none
 *   other modes: "pcmon: unknown report mode %d\n" after the opening line.
 * pcmon_get_trcbk_cnt prints, after the opening line,
 *   "  traceback init %u, requested count %d\n".
 * A call site whose record could not be kept (more than 4095 distinct
 * sites) is counted under the site address 0. */
#ifndef PCMON_H
#define PCMON_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*pcmon_print_fn)(const char *text);

void pcmon_traceback_init(void);
void *malloc_pc(uint32_t size, uint32_t caller);
void free_pc(void *ptr, uint32_t caller);
void *calloc_pc(uint32_t count, uint32_t size, uint32_t caller);
void *realloc_pc(void *ptr, uint32_t size, uint32_t caller);
void *valloc_qv_pc(uint32_t size, uint32_t caller);
void *memalign_qv_pc(uint32_t alignment, uint32_t size, uint32_t caller);
int posix_memalign_qv(void **result, uint32_t alignment, uint32_t size);
void pcmon_get_allocs(int mode, FILE *stream, pcmon_print_fn print);
void pcmon_get_trcbk_cnt(FILE *stream, pcmon_print_fn print);
void pcmon_set_tb_req_count(int count);

/* Usable size of a block this library handed out (for malloc_usable_size
 * on the traceback backend): exactly the size asked for; 0 for null and for
 * a pointer the stand-in did not hand out. */
uint32_t pcmon_usable_size(void *ptr);

/* Diagnostics: the number of pcmon_traceback_init calls so far, and the
 * live blocks and bytes of the call sites with addresses in [lo, hi). */
uint32_t pcmon_traceback_init_count(void);
void pcmon_range_counts(uint32_t lo, uint32_t hi, uint32_t *live_blocks, uint32_t *live_bytes);

#ifdef __cplusplus
}
#endif

#endif
