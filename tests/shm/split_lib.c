/* A shared object whose code is split into two executable mappings before
 * the library's own start-up runs: its constructor makes the middle one of
 * three pages of its text read-only.  It does not link libgrebe (sm_malloc
 * is found in the program's scope), so nothing orders its constructor
 * after libgrebe's; it notes whether a map scan had run before the split. */
#include <dlfcn.h>
#include <stdint.h>
#include <sys/mman.h>

void *sm_malloc(uint32_t size, uint32_t heap);

__attribute__((visibility("default"))) int shm_split_before_scan = -1;

__attribute__((aligned(4096), noinline, visibility("default"))) void *shm_split_first(uint32_t n, uint32_t heap) {
    void *p = sm_malloc(n, heap);
    __asm__ volatile("" ::: "memory");
    return p;
}

__attribute__((aligned(4096), noinline)) int shm_split_gap(int x) { return x + 1; }

__attribute__((aligned(4096), noinline, visibility("default"))) void *shm_split_second(uint32_t n, uint32_t heap) {
    void *p = sm_malloc(n, heap);
    __asm__ volatile("" ::: "memory");
    return p;
}

__attribute__((constructor)) static void split_text(void) {
    const uint32_t *scans = (const uint32_t *)dlsym(RTLD_DEFAULT, "grebe_mmap_scan_count");
    uintptr_t gap = (uintptr_t)&shm_split_gap & ~(uintptr_t)4095;
    if (mprotect((void *)gap, 4096, PROT_READ) != 0) return;
    shm_split_before_scan = scans && *scans == 0;
}
