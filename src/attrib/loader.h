// The count of the loader's unloadings (loader.cpp).
#pragma once

#include <stdint.h>

namespace grebe {

// Grows with every dlclose of the process.
extern uint32_t loader_unloads __attribute__((visibility("hidden")));

inline uint32_t unloads_now() { return __atomic_load_n(&loader_unloads, __ATOMIC_ACQUIRE); }

}  // namespace grebe
