// What the counters need from the rest of the library, for the 64-bit
// ThreadSanitizer build of src/heap/counters.cpp: a registry of its own and
// grebe_lock as a plain recursive pthread mutex, which ThreadSanitizer knows.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <grebe/types.h>

#define GREBE_HIDDEN

extern grebe_registry grebe_main_hdl;
extern void *grebe_sm_state_hdr;

namespace grebe {

extern pthread_mutex_t test_lock;
extern uint32_t lock_starving;

inline grebe_hdl *hdl_in_slot(const grebe_registry &r, uint32_t slot) {
    return slot < GREBE_MAX_HDLS ? r.hdl_by_slot[slot] : nullptr;
}
inline uint32_t hdl_capacity(const grebe_hdl *h) {
    return h->max_types < GREBE_MAX_TYPES ? h->max_types : GREBE_MAX_TYPES;
}
inline bool counters_lock() {
    pthread_mutex_lock(&test_lock);
    return true;
}
inline void counters_unlock(bool held) {
    if (held) pthread_mutex_unlock(&test_lock);
}
inline void lock_acquire() { pthread_mutex_lock(&test_lock); }
inline void lock_release() { pthread_mutex_unlock(&test_lock); }

}  // namespace grebe
