/* libshheap: a small shared-memory heap whose blocks outlive the process.
 *
 * Heap argument.  The heap argument of every call is a heap number from 1
 * to SHHEAP_MAX_HEAPS.  Heap number n is one segment of SHHEAP_SEGMENT_SIZE
 * bytes, a file mapped shared at the fixed address
 *     SHHEAP_BASE + (n - 1) * SHHEAP_SEGMENT_SIZE
 * in every process that uses it, so a raw pointer handed out by one process
 * stays valid in any later process that uses the same heap number.  Any
 * other heap argument (0 included) names no heap: allocation and resize
 * return null, release returns -1.
 *
 * Where segments live.  Heap n is the file "<dir>/shheap-u<uid>-<n>", where
 * <uid> is the effective user id and <dir> is the value of the environment
 * variable SHHEAP_DIR when it is set to an absolute path of at most 200
 * characters, and /dev/shm otherwise.  The file is created with mode 0600
 * on first use and is kept after the process ends: removing it discards the
 * heap.  A file that is not a regular file owned by the effective user is
 * not used.  The directory is read once per heap, at the heap's first use
 * in the process.
 *
 * Attaching.  A process maps a heap at the first call that names it.  A
 * raw pointer left by an earlier process is valid here only once the heap
 * is mapped, so a program that keeps such pointers attaches its heaps
 * (shheap_attach) before it reads or releases them.
 *
 * Sharing.  Several processes may use one heap at once.  Each segment holds
 * a process-shared robust mutex; a process that dies while holding it
 * leaves the heap usable, because every change to the heap's block list is
 * a single word store that leaves the list consistent at every step (a
 * resize that moves a block can at worst leave the new copy allocated).
 *
 * Contract.  Allocation returns memory aligned to 8 bytes, or null when the
 * heap has no room or cannot be opened.  A resize keeps the contents up to
 * the smaller size, may move the block, and returns null leaving the old
 * block as it was when there is no room.  A block may be released by any
 * process using the same heap number, also after the allocating process
 * has ended.  None of these functions allocates from the process heap.
 */
#ifndef SHHEAP_H
#define SHHEAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHHEAP_MAX_HEAPS 16u
#define SHHEAP_SEGMENT_SIZE 0x800000u /* 8 MiB per heap */
#define SHHEAP_BASE 0x68000000u

void *__libshheap_sm_malloc(uint32_t size, uint32_t heap);
int __libshheap_sm_free(void *raw, uint32_t heap);
void *__libshheap_sm_realloc(void *raw, uint32_t size, uint32_t heap);

/* Maps the heap into this process if it is not yet: 0, or -1 when the
 * heap cannot be opened or its address range is taken. */
int shheap_attach(uint32_t heap);

/* Inspection, for tests and tools.  Calls fn for every allocated block of
 * the heap, in address order, with the block's address and usable size,
 * while holding the heap's lock (fn must not call into the heap); a
 * non-zero result of fn stops the walk.  Returns the number of blocks
 * visited, or -1 when the heap cannot be opened or its block list is
 * damaged. */
typedef int (*shheap_walk_fn)(void *raw, uint32_t usable, void *ctx);
int shheap_walk(uint32_t heap, shheap_walk_fn fn, void *ctx);

/* For tests of lock recovery: takes the heap's lock and returns with it
 * held (0), or -1.  The caller is expected to end without releasing it. */
int shheap_hold_lock(uint32_t heap);

#ifdef __cplusplus
}
#endif

#endif
