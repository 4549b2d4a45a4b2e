// The once-per-process choice between the tracking and the traceback backend.
#pragma once

#include <stdint.h>

namespace grebe {

extern uint32_t backend_decided __attribute__((visibility("hidden")));
extern uint32_t tracking_selected __attribute__((visibility("hidden")));

uint32_t choose_backend_slow();

}  // namespace grebe

// Non-zero when the tracking backend is in use.  After the first call this
// is one test of a static word.
inline uint32_t grebe_choose_backend() {
    if (__builtin_expect(__atomic_load_n(&grebe::backend_decided, __ATOMIC_ACQUIRE) != 0, 1))
        return grebe::tracking_selected;
    return grebe::choose_backend_slow();
}
