/* A shared object that never registers: its shared-memory blocks are
 * accounted to its own memory type in the shared "Non grebe users" handle. */
#include <stdint.h>

#include <grebe/heap.h>

__attribute__((visibility("default"))) void *shm_user_alloc(uint32_t size, uint32_t heap) {
    return sm_malloc(size, heap);
}

__attribute__((visibility("default"))) void shm_user_free(void *p, uint32_t heap) { sm_free(p, heap); }
