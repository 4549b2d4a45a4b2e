// Counter arithmetic that never wraps below zero.
#pragma once

#include <stdint.h>

namespace grebe {

// a - b, or 0 when b is larger: a release or shrink that finds a counter
// already lower than what it takes away (counters zeroed by a reset, a
// discarded state file) leaves it at zero instead of wrapping.
inline uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// A byte counter after one of its blocks went from `from` to `to` bytes.
inline uint32_t sat_resize(uint32_t cur, uint32_t from, uint32_t to) {
    return to >= from ? cur + (to - from) : sat_sub(cur, from - to);
}

}  // namespace grebe
